#include "remotecontrol/image/libjpeg/encode.hpp"

#include <turbojpeg.h>

#include <fmt/format.h>

#include <cstdint>


namespace rc::libjpeg {

namespace {

// One compressor and one output buffer per thread, kept between calls: making a compressor and
// a worst-case output buffer for every image costs more than a small crop's compression. No two
// threads share them, so concurrent calls do not interfere.
class Compressor {
 public:
  ~Compressor() { Reset(); }

  // The handle, made on first use or after a failure dropped the previous one; null on failure.
  tjhandle Handle() {
    if (!handle_) handle_ = tjInitCompress();
    return handle_;
  }
  // A buffer of at least `need` bytes; null when it cannot be had.
  unsigned char* Buffer(unsigned long need) {
    if (capacity_ < need) {
      tjFree(buffer_);
      buffer_ = tjAlloc(static_cast<int>(need));
      capacity_ = buffer_ ? need : 0;
    }
    return buffer_;
  }
  unsigned long capacity() const { return capacity_; }
  // Drops everything; the next call starts afresh.
  void Reset() {
    if (handle_) tjDestroy(handle_);
    tjFree(buffer_);
    handle_ = nullptr;
    buffer_ = nullptr;
    capacity_ = 0;
  }

 private:
  tjhandle handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

// Compresses into the thread's buffer; `append` copies the JPEG into the caller's sink.
template <class Append>
std::expected<void, std::string> EncodeWith(const image::BinaryImage& img, std::span<const std::uint8_t> pixels,
                                            std::optional<int> quality, Append append) {
  const image::Rectangle b = img.Bounds();
  const int dx = b.Dx(), dy = b.Dy();
  if (dx < 1 || dy < 1)
    return std::unexpected(fmt::format("image with invalid size, dx: {}, dy: {} (both must be > 0)", dx, dy));

  const int n = img.BytesPerPixel();
  const long long stride = img.BytesPerRow();
  // TurboJPEG reads dy rows at this pitch; bytes that do not cover them are refused up front.
  if (stride < static_cast<long long>(dx) * n ||
      static_cast<long long>(pixels.size()) < stride * (dy - 1) + static_cast<long long>(dx) * n)
    return std::unexpected(fmt::format("pixel bytes do not cover the image: {} bytes for {}x{} at pitch {}",
                                       pixels.size(), dx, dy, stride));
  const int format = n == 4 ? TJPF_BGRX : TJPF_BGR;

  thread_local Compressor compressor;
  tjhandle handle = compressor.Handle();
  if (!handle) return std::unexpected(std::string("error initializing compressor"));
  const unsigned long bound = tjBufSize(dx, dy, TJSAMP_420);
  unsigned char* out = bound > static_cast<unsigned long>(INT32_MAX) ? nullptr : compressor.Buffer(bound);
  if (!out) return std::unexpected(std::string("error compressing image"));

  unsigned long size = compressor.capacity();
  const int rc = tjCompress2(handle, pixels.data(), dx, static_cast<int>(stride), dy, format, &out, &size, TJSAMP_420,
                             quality.value_or(kDefaultQuality), TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  if (rc != 0) {
    compressor.Reset();  // a compressor that failed is not trusted again
    return std::unexpected(std::string("error compressing image"));
  }
  append(out, static_cast<std::size_t>(size));
  return {};
}

}  // namespace

std::expected<void, std::string> Encode(std::vector<std::uint8_t>& sink, const image::BinaryImage& img,
                                        std::span<const std::uint8_t> pixels, std::optional<int> quality) {
  return EncodeWith(img, pixels, quality,
                    [&](const unsigned char* p, std::size_t n) { sink.insert(sink.end(), p, p + n); });
}

std::expected<void, std::string> Encode(std::string& sink, const image::BinaryImage& img,
                                        std::span<const std::uint8_t> pixels, std::optional<int> quality) {
  return EncodeWith(img, pixels, quality,
                    [&](const unsigned char* p, std::size_t n) { sink.append(reinterpret_cast<const char*>(p), n); });
}

}  // namespace rc::libjpeg
