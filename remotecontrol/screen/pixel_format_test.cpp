/*
 * Checks the layout helpers on fixed numbers: which depth and bits-per-pixel pairs give a known
 * format, how rows are padded, how 5-6-5 pixels on a padded buffer become BGR, and which byte
 * counts and formats CreateBinaryImage refuses.
 */
#include "remotecontrol/screen/pixel_format.hpp"

#include <gtest/gtest.h>

namespace rc::screen {
namespace {

TEST(PixelFormat, DepthAndBitsPerPixelChooseTheFormat) {
  struct Case {
    int depth, bpp;
    ImgFormat want;
  };
  const Case cases[] = {{16, 16, ImgFormat::RGB565}, {24, 24, ImgFormat::BGR},     {24, 32, ImgFormat::BGRA},
                        {32, 32, ImgFormat::BGRA},   {8, 8, ImgFormat::Unknown},   {15, 16, ImgFormat::Unknown},
                        {16, 32, ImgFormat::Unknown}};
  for (const auto& c : cases) EXPECT_EQ(FormatFor(c.depth, c.bpp), c.want) << c.depth << "/" << c.bpp;
}

TEST(PixelFormat, RowsArePaddedToTheScanlinePad) {
  struct Case {
    int bpp, pad, width;
    long long want;
  };
  // 24 bpp over 5 pixels is 120 bits. A 32-bit pad rounds that to 128 bits (16 bytes), while an
  // 8-bit pad leaves it at 15 bytes.
  const Case cases[] = {{32, 32, 1920, 7680}, {16, 32, 333, 668}, {16, 32, 334, 668}, {24, 32, 5, 16},
                        {24, 8, 5, 15},       {16, 32, 0, 0},     {16, 32, -4, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(RowBytes({ImgFormat::Unknown, c.bpp, c.pad}, c.width), c.want) << c.bpp << " " << c.pad << " " << c.width;
}

TEST(PixelFormat, Rgb565IsConvertedRowByRow) {
  // 3x2 pixels, rows 8 bytes apart (two bytes of padding each).
  const std::uint8_t raw[] = {0xff, 0xff, 0x1f, 0x00, 0xe0, 0x07, 0xaa, 0xbb,
                              0x00, 0xf8, 0x00, 0x00, 0x21, 0x08, 0xcc, 0xdd};
  auto [bytes, out] = image::PixelBytes::Allocate(sizeof raw);
  std::copy(std::begin(raw), std::end(raw), out);
  // A stride of 8 against 3*2 = 6 pixel bytes leaves the 0xaa 0xbb and 0xcc 0xdd pads, which must
  // not appear in the output.
  auto img = CreateBinaryImage(bytes, ImgFormat::RGB565, 3, 2, 8);
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ((*img)->BytesPerRow(), 9);
  // Bytes 21 08 read as 0x0821, giving blue 1<<3 = 0x08, green 0x020>>3 = 0x04 and red 0x0800>>8 =
  // 0x08.
  const image::bgr want[2][3] = {{{0xf8, 0xfc, 0xf8}, {0xf8, 0, 0}, {0, 0xfc, 0}},
                                 {{0, 0, 0xf8}, {0, 0, 0}, {0x08, 0x04, 0x08}}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(std::get<image::bgr>((*img)->At(x, y)), want[y][x]) << x << "," << y;
}

TEST(PixelFormat, BytesThatDoNotCoverTheImageAreRefused) {
  auto [bytes, out] = image::PixelBytes::Allocate(100);
  struct Case {
    ImgFormat f;
    int w, h;
    long long stride;
    const char* error;
  };
  // 100 bytes hold 5x5 BGRA at stride 20 exactly. Six rows would need 120, a stride of 19 is below
  // 5*4, BGR at 14 is below 5*3, and 10x6 5-6-5 at stride 20 needs 120.
  const Case cases[] = {
      {ImgFormat::BGRA, 5, 6, 20, kCaptureFailed},      {ImgFormat::BGRA, 5, 5, 19, kCaptureFailed},
      {ImgFormat::BGR, 5, 2, 14, kCaptureFailed},      {ImgFormat::BGRA, 0, 5, 0, kCaptureFailed},
      {ImgFormat::Unknown, 5, 5, 20, kUnknownFormat},  {ImgFormat::RGB565, 10, 6, 20, kCaptureFailed}};
  EXPECT_TRUE(CreateBinaryImage(bytes, ImgFormat::BGRA, 5, 5, 20).has_value());
  for (const auto& c : cases) {
    auto img = CreateBinaryImage(bytes, c.f, c.w, c.h, c.stride);
    ASSERT_FALSE(img.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ(img.error(), c.error);
  }
}

}  // namespace
}  // namespace rc::screen
