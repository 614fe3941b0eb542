#include "remotecontrol/image/image.hpp"

#include <gtest/gtest.h>

namespace rc::image {
namespace {

TEST(Rectangle, ConstructionOrdersEachAxis) {
  const Rectangle r = Rect(10, 5, 2, 8);
  EXPECT_EQ(r.Min, (Point{2, 5}));
  EXPECT_EQ(r.Max, (Point{10, 8}));
  EXPECT_EQ(r.Dx(), 8);
  EXPECT_EQ(r.Dy(), 3);
}

TEST(Rectangle, EqualityAndContainment) {
  struct Case {
    Rectangle a, b;
    bool equal, a_in_b;
  };
  const Case cases[] = {
      {Rect(0, 0, 4, 4), Rect(0, 0, 4, 4), true, true},
      {Rect(0, 0, 0, 4), Rect(7, 7, 7, 9), true, true},  // both empty
      {Rect(1, 1, 3, 3), Rect(0, 0, 4, 4), false, true},
      {Rect(0, 0, 5, 4), Rect(0, 0, 4, 4), false, false},
      {Rect(-1, 0, 2, 2), Rect(0, 0, 4, 4), false, false},
      {Rect(9, 9, 9, 9), Rect(0, 0, 4, 4), false, true},  // empty lies inside anything
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << log_text(c.a) << " " << log_text(c.b);
    EXPECT_EQ(c.b.Contains(c.a), c.a_in_b) << log_text(c.a) << " " << log_text(c.b);
  }
}

TEST(Records, AtReadsStoredBytesWithStrideAndOffset) {
  auto [pix, out] = PixelBytes::Allocate(2 * 12);
  for (int i = 0; i < 24; ++i) out[i] = static_cast<std::uint8_t>(i);
  BGRA img(pix, 12, Rect(10, 20, 12, 22));  // 2x2 pixels, 4 padding bytes per row
  EXPECT_EQ(std::get<bgra>(img.At(11, 21)), (bgra{16, 17, 18, 19}));
  EXPECT_EQ(std::get<bgra>(img.At(12, 21)), bgra{});
  EXPECT_EQ(img.BytesPerRow(), 12);
  EXPECT_TRUE(img.Complete());
  BGR rgb(pix, 6, Rect(0, 0, 2, 2));
  EXPECT_EQ(std::get<bgr>(rgb.At(1, 1)), (bgr{9, 10, 11}));
  EXPECT_EQ(ToRGBA(rgb.At(5, 5)), (RGBA64{0, 0, 0, 0xffff}));
  EXPECT_FALSE(BGRA(pix, 17, Rect(0, 0, 2, 2)).Complete());
  EXPECT_FALSE(BGRA(pix, 7, Rect(0, 0, 2, 2)).Complete());  // rows overlap
}

TEST(ColorModel, ConvertsByShiftingAndSharesOneObjectPerType) {
  EXPECT_EQ(ToRGBA(bgra{1, 2, 3, 4}), (RGBA64{3 * 257, 2 * 257, 257, 4 * 257}));
  EXPECT_EQ(std::get<bgr>(BGRModel().Convert(RGBA64{0xff00, 0x1234, 0x00ff, 0})), (bgr{0x00, 0x12, 0xff}));
  EXPECT_EQ(std::get<bgra>(BGRAModel().Convert(bgr{1, 2, 3})), (bgra{1, 2, 3, 0xff}));
  EXPECT_EQ(std::get<bgr>(BGRModel().Convert(bgr{1, 2, 3})), (bgr{1, 2, 3}));
  EXPECT_EQ(BGRA().ColorModel(), &BGRAModel());
  EXPECT_NE(BGR().ColorModel(), BGRA().ColorModel());
}

}  // namespace
}  // namespace rc::image
