/*
 * Turns the X server's pixmap format for the root depth into the layout a capture is read with.
 * The depth and bits per pixel pick the pixel format, and the bits per pixel and scanline pad give
 * each row's padded byte length. The captured bytes are then checked against width, height and
 * that pitch before they become an image. BGRA and BGR bytes are wrapped as they are, while 5-6-5
 * bytes are unpacked into a fresh, unpadded BGR buffer.
 */
#include "remotecontrol/screen/pixel_format.hpp"

namespace rc::screen {

std::optional<xcb_format_t> FindFormatByDepth(const xcb_setup_t* setup, int depth) {
  if (!setup) return std::nullopt;
  const xcb_format_t* f = xcb_setup_pixmap_formats(setup);
  const int n = xcb_setup_pixmap_formats_length(setup);
  // The scan is linear, so when the setup lists a depth twice the earlier entry is returned.
  for (int i = 0; i < n; ++i)
    if (f[i].depth == depth) return f[i];
  return std::nullopt;
}

ImgFormat FormatFor(int depth, int bits_per_pixel) {
  if (depth == 16 && bits_per_pixel == 16) return ImgFormat::RGB565;
  if (depth == 24 && bits_per_pixel == 24) return ImgFormat::BGR;
  // Depth 24 at 32 bits per pixel carries an unused fourth byte, which is why it shares BGRA with
  // depth 32.
  if ((depth == 24 || depth == 32) && bits_per_pixel == 32) return ImgFormat::BGRA;
  return ImgFormat::Unknown;
}

long long RowBytes(const PixelLayout& layout, int width) {
  // Zero doubles as the failure value, and the capture code refuses a stride of zero or less.
  if (width <= 0 || layout.bits_per_pixel <= 0 || layout.scanline_pad <= 0) return 0;
  const long long bits = static_cast<long long>(width) * layout.bits_per_pixel;
  const long long pad = layout.scanline_pad;
  // Bits are rounded up to a multiple of the pad, then turned into bytes. For example, 333 pixels
  // at 16 bpp are 5328 bits, which round to 5344 with a 32-bit pad, giving 668 bytes.
  return (bits + pad - 1) / pad * pad / 8;
}

namespace {
int InputBytesPerPixel(ImgFormat f) {
  switch (f) {
    case ImgFormat::BGRA: return 4;
    case ImgFormat::BGR: return 3;
    case ImgFormat::RGB565: return 2;
    default: return 0;
  }
}
}  // namespace

std::expected<image::ImagePtr, std::string> CreateBinaryImage(image::PixelBytes bytes, ImgFormat format, int width,
                                                              int height, long long stride) {
  const int n = InputBytesPerPixel(format);
  // An unknown format is reported before any size check, so even a well-sized buffer fails with
  // kUnknownFormat.
  if (n == 0) return std::unexpected(std::string(kUnknownFormat));
  const image::Rectangle rect{{0, 0}, {width, height}};
  // The last row needs only its pixels, not its padding. For 5x5 BGRA at stride 20 that is 20*4+20
  // = 100 bytes. The INT32_MAX bound makes the int casts of stride below exact.
  if (width <= 0 || height <= 0 || stride < static_cast<long long>(width) * n || stride > INT32_MAX ||
      static_cast<long long>(bytes.size()) < stride * (height - 1) + static_cast<long long>(width) * n)
    return std::unexpected(std::string(kCaptureFailed));

  switch (format) {
    case ImgFormat::BGRA:
      return std::make_shared<image::BGRA>(std::move(bytes), static_cast<int>(stride), rect);
    case ImgFormat::BGR:
      return std::make_shared<image::BGR>(std::move(bytes), static_cast<int>(stride), rect);
    default: break;
  }
  // The converted rows carry no padding: 3 bytes per pixel, so 333 pixels give 999-byte rows.
  const std::size_t out_stride = static_cast<std::size_t>(width) * 3;
  auto [pix, out] = image::PixelBytes::Allocate(out_stride * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* s = bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    std::uint8_t* d = out + static_cast<std::size_t>(y) * out_stride;
    for (int x = 0; x < width; ++x, s += 2, d += 3) {
      // The two input bytes are combined low byte first into one 16-bit value.
      const unsigned v = static_cast<unsigned>(s[0]) | (static_cast<unsigned>(s[1]) << 8);
      // Each channel is shifted to the top of its byte and the low bits stay zero. So 0xffff
      // becomes B 0xf8, G 0xfc, R 0xf8.
      d[0] = static_cast<std::uint8_t>((v & 0x1f) << 3);
      d[1] = static_cast<std::uint8_t>((v & 0x7e0) >> 3);
      d[2] = static_cast<std::uint8_t>((v & 0xf800) >> 8);
    }
  }
  return std::make_shared<image::BGR>(std::move(pix), static_cast<int>(out_stride), rect);
}

}  // namespace rc::screen
