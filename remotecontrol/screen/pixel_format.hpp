#pragma once
// Pixel layouts of X captures and the image records built from them.

#include <xcb/xcb.h>

#include <expected>
#include <optional>
#include <string>

#include "remotecontrol/image/image.hpp"
#include "remotecontrol/screen/screen.hpp"

namespace rc::screen {

struct PixelLayout {
  ImgFormat format = ImgFormat::Unknown;
  int bits_per_pixel = 0;
  int scanline_pad = 32;  // bits; every ZPixmap row is padded to a multiple of it
};

// The first pixmap format of the setup whose depth is `depth`.
std::optional<xcb_format_t> FindFormatByDepth(const xcb_setup_t* setup, int depth);

// Depth 16/16 bpp is 5-6-5, 24/24 is BGR, 24/32 and 32/32 are BGRA; anything else is unknown.
ImgFormat FormatFor(int depth, int bits_per_pixel);

// Bytes from one ZPixmap row to the next; 0 when the width or format is unusable.
long long RowBytes(const PixelLayout& layout, int width);

// The record of one capture whose `height` rows lie `stride` bytes apart in `bytes`. BGRA and BGR
// keep the bytes as they are; 5-6-5 is converted into a new packed BGR buffer. Fails with
// kUnknownFormat, or with kCaptureFailed when the bytes do not cover the image.
std::expected<image::ImagePtr, std::string> CreateBinaryImage(image::PixelBytes bytes, ImgFormat format, int width,
                                                              int height, long long stride);

}  // namespace rc::screen
