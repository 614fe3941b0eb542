#include "remotecontrol/image/libjpeg/encode.hpp"

#include <turbojpeg.h>

#include <fmt/format.h>

#include <memory>

namespace rc::libjpeg {

namespace {

struct HandleCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
struct BufferFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// Compresses into a buffer TurboJPEG allocates; `append` copies it into the caller's sink.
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

  std::unique_ptr<void, HandleCloser> handle(tjInitCompress());
  if (!handle) return std::unexpected(std::string("error initializing compressor"));

  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), pixels.data(), dx, static_cast<int>(stride), dy, format, &raw, &size,
                             TJSAMP_420, quality.value_or(kDefaultQuality), TJFLAG_FASTDCT);
  std::unique_ptr<unsigned char, BufferFree> out(raw);
  if (rc != 0) return std::unexpected(std::string("error compressing image"));
  append(out.get(), static_cast<std::size_t>(size));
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
