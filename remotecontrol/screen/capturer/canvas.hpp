#pragma once
// A monitor's newest full image kept up to date from captures of the drawn areas only. The
// image handed out last is never written again; an older buffer that nobody holds any more is
// brought up to date (only where it is stale) and the new area is written into it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "remotecontrol/image/image.hpp"

namespace rc::capturer {

class MonitorCanvas {
 public:
  // Starts over from a capture of the whole monitor.
  void Reset(image::ImagePtr whole);
  // Takes a capture of the whole monitor that differs from the newest image only inside
  // `changed`: the buffers are then stale there alone, not everywhere.
  void Advance(image::ImagePtr whole, const std::vector<image::Rectangle>& changed);
  // The newest image with `area` (monitor pixels) replaced by `part`, or null when that cannot be
  // done here (no whole image yet, another layout, or every buffer still in use); the caller then
  // captures the whole monitor.
  image::ImagePtr Patch(const image::BinaryImage& part, const image::Rectangle& area);

 private:
  struct Buffer {
    explicit Buffer(std::size_t size) : bytes(size) {}
    std::vector<std::uint8_t> bytes;
    std::atomic<int> users{0};            // images over these bytes that someone still holds
    std::vector<image::Rectangle> stale;  // where it differs from the newest image
  };
  static image::ImagePtr View(const std::shared_ptr<Buffer>& buffer, const image::BinaryImage& like);
  static constexpr std::size_t kBuffers = 3;
  static constexpr std::size_t kStaleLimit = 16;

  image::ImagePtr newest_;
  int newest_buffer_ = -1;  // the buffer behind newest_, or -1 for a capture of its own
  std::vector<std::shared_ptr<Buffer>> buffers_;
};

}  // namespace rc::capturer
