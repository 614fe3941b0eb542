#pragma once
// The viewer's side of screen sharing, written from the wire format alone so that it catches a
// wrong byte from the agent: takes one screen-images message apart, paints its JPEG tiles onto a
// canvas per monitor, and saves a canvas as PNG.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rc::testing {

// Canvas sides above this are refused: a hostile frame must not make the viewer allocate gigabytes.
inline constexpr int kMaxCanvasSide = 8192;
// Monitor numbers beyond this are refused for the same reason.
inline constexpr int kMaxMonitors = 64;

// Maximum edges are exclusive.
struct TileBounds {
  int min_x = 0;
  int min_y = 0;
  int max_x = 0;
  int max_y = 0;
  int width() const { return max_x - min_x; }
  int height() const { return max_y - min_y; }
};

struct ImageTile {
  TileBounds bounds;
  std::string jpeg;
};

struct ScreenFrame {
  std::int64_t image_time = 0;
  int monitor_index = 0;  // counted from 0; the wire counts from 1
  std::vector<ImageTile> tiles;
};

// True for a message that announces itself as a screen-images frame ("QB <n> S IB ...").
bool LooksLikeScreenFrame(std::string_view message);

// One whole binary message: header line, payload of the announced length, trailer line, nothing
// more. Every length, number and bound is checked; the error text says what was wrong.
std::expected<ScreenFrame, std::string> ParseScreenFrame(std::string_view message);

// The acknowledgement a viewer sends for a received frame (a text message without line end).
std::string ImageAckLine(const ScreenFrame& frame);

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// One monitor's picture as the viewer sees it.
class ViewerCanvas {
 public:
  ViewerCanvas();
  ~ViewerCanvas();
  ViewerCanvas(const ViewerCanvas&) = delete;
  ViewerCanvas& operator=(const ViewerCanvas&) = delete;
  ViewerCanvas(ViewerCanvas&&) noexcept;
  ViewerCanvas& operator=(ViewerCanvas&&) noexcept;

  // Decodes every tile and only then paints them, so a frame with one bad tile changes nothing.
  // The canvas grows to hold each tile.
  std::expected<void, std::string> Apply(const ScreenFrame& frame);
  // The monitor's size as the agent reports it: content inside the new size is kept.
  std::expected<void, std::string> SetSize(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  std::optional<Rgb> PixelAt(int x, int y) const;

  std::expected<void, std::string> SavePng(const std::filesystem::path& path) const;

 private:
  void Resize(int width, int height);

  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> rgb_;  // width_ * height_ * 3, rows top to bottom
};

}  // namespace rc::testing
