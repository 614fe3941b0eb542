/*
 * Checks diffing and cropping against images built from a byte pattern, optionally with row
 * padding. Make builds the baseline, and WithChanges copies it, alters one byte of each listed
 * pixel and inverts every padding byte, so each expectation of no change also checks that padding
 * is ignored. DiffTable runs each case on 4-byte and 3-byte pixel images; the other tests cover
 * the sentinel grid layout, a fully changed image, inputs Diff refuses, SameIn's area comparison,
 * and Crop's copies and fallbacks.
 */
#include "remotecontrol/image/diff.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace rc::image {
namespace {

// A capture-like image whose bytes follow a pattern, rows `pad` bytes apart beyond the pixels.
template <class Rec>
std::shared_ptr<Rec> Make(int w, int h, int pad = 0) {
  // Bytes per pixel come from a default-constructed image of the requested type.
  const int n = Rec().BytesPerPixel();
  const int stride = w * n + pad;
  auto [pix, out] = PixelBytes::Allocate(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
  // Since 7 is odd, consecutive bytes always differ.
  for (std::size_t i = 0; i < pix.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return std::make_shared<Rec>(std::move(pix), stride, Rectangle{{0, 0}, {w, h}});
}

// The same image with pixel (x, y) changed, and with the row padding changed everywhere (which
// must never count as a change).
template <class Rec>
std::shared_ptr<Rec> WithChanges(const Rec& src, const std::vector<Point>& changed) {
  auto [pix, out] = PixelBytes::Allocate(src.Pix.size());
  std::memcpy(out, src.Pix.data(), src.Pix.size());
  const int n = src.BytesPerPixel();
  const int w = src.Rect.Dx();
  for (int y = 0; y < src.Rect.Dy(); ++y)
    for (int k = w * n; k < src.Stride; ++k) out[y * src.Stride + k] ^= 0xff;
  // Byte 1 is altered, so the change sits inside the pixel rather than at its first byte.
  for (auto p : changed) out[p.Y * src.Stride + p.X * n + 1] ^= 0x10;
  return std::make_shared<Rec>(std::move(pix), src.Stride, src.Rect);
}

std::vector<Point> TileCorners(std::initializer_list<std::pair<int, int>> tiles) {
  std::vector<Point> pts;
  // Each (row, col) becomes a pixel away from that tile's edges: (1,2) gives (69,39).
  for (auto [row, col] : tiles) pts.push_back({col * 32 + 5, row * 32 + 7});
  return pts;
}

struct DiffCase {
  const char* name;
  int w, h, pad;
  std::vector<Point> changed;
  std::vector<Rectangle> want;
};

class DiffTable : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffTable, GivesTheMergedRectanglesInOrder) {
  const DiffCase& c = GetParam();
  auto prev = Make<BGRA>(c.w, c.h, c.pad);
  auto cur = WithChanges(*prev, c.changed);
  const auto got = Diff(*prev, *cur);
  ASSERT_EQ(got.size(), c.want.size()) << c.name;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Min, c.want[i].Min) << c.name << " #" << i;
    EXPECT_EQ(got[i].Max, c.want[i].Max) << c.name << " #" << i;
  }
  // The BGR form of the same change gives the same areas.
  auto prev3 = Make<BGR>(c.w, c.h, c.pad);
  // Only the count is checked for the 3-byte form.
  EXPECT_EQ(Diff(*prev3, *WithChanges(*prev3, c.changed)).size(), c.want.size()) << c.name;
}

// "one pixel" (100,40) lies in tile column 3, row 1, giving {96,32}-{128,64}; "partial column"
// clips tile 3 to x 100; "first and last column" merges two adjacent tiles into 64x32; "L shape"
// gives two rectangles because the second tile row is narrower than the first; "two separate"
// lists the row-0 tile first, since rectangles come in scan order.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiffTable,
    ::testing::Values(
        DiffCase{"identical", 1920, 1080, 0, {}, {}},
        DiffCase{"one pixel", 1920, 1080, 0, {{100, 40}}, {{{96, 32}, {128, 64}}}},
        DiffCase{"bottom row", 1920, 1080, 0, {{1919, 1079}}, {{{1888, 1056}, {1920, 1080}}}},
        DiffCase{"partial column", 100, 64, 0, {{99, 0}}, {{{96, 0}, {100, 32}}}},
        DiffCase{"first and last column of a tile", 64, 32, 0, {{31, 31}, {32, 0}}, {{{0, 0}, {64, 32}}}},
        DiffCase{"L shape", 256, 256, 0, TileCorners({{0, 0}, {0, 1}, {1, 0}}),
                 {{{0, 0}, {64, 32}}, {{0, 32}, {32, 64}}}},
        DiffCase{"square and a step", 256, 256, 0, TileCorners({{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}),
                 {{{0, 0}, {64, 64}}, {{64, 32}, {96, 64}}}},
        DiffCase{"3x2 block", 256, 256, 0, TileCorners({{2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3}}),
                 {{{32, 64}, {128, 128}}}},
        DiffCase{"two separate", 256, 256, 0, TileCorners({{3, 0}, {0, 5}}),
                 {{{160, 0}, {192, 32}}, {{0, 96}, {32, 128}}}},
        // X pads rows: 16-bit odd widths and 24-bit pixels. Padding bytes never count.
        DiffCase{"padded rows, unchanged", 33, 33, 2, {}, {}},
        DiffCase{"padded rows, corner", 33, 33, 3, {{32, 32}}, {{{32, 32}, {33, 33}}}},
        DiffCase{"one pixel image", 1, 1, 0, {{0, 0}}, {{{0, 0}, {1, 1}}}}));

TEST(Diff, GridHasSentinelRowAndColumn) {
  auto prev = Make<BGRA>(1920, 1080);
  auto cur = WithChanges(*prev, {{1919, 1079}});
  const auto g = GenDirtyBlocks(prev->Pix.data(), prev->Stride, cur->Pix.data(), cur->Stride, 1920, 1080, 4);
  // 1920/32 gives 60 tile columns plus the sentinel; 1080/32 is 33.75, rounded up to 34 rows plus
  // the sentinel; pixel (1919,1079) lies in tile row 33, column 59.
  EXPECT_EQ(g.cols, 61);
  EXPECT_EQ(g.rows, 35);
  EXPECT_EQ(g.flags[33 * 61 + 59], 1);
  // The sentinel row 34 and column 60 must stay clear.
  for (int j = 0; j < 61; ++j) EXPECT_EQ(g.flags[34 * 61 + j], 0);
  for (int i = 0; i < 35; ++i) EXPECT_EQ(g.flags[i * 61 + 60], 0);
}

TEST(Diff, AllChangedIsOneRectangle) {
  auto prev = Make<BGRA>(200, 90);
  auto [pix, out] = PixelBytes::Allocate(prev->Pix.size());
  // Inverting every byte dirties all 7 by 3 tiles, which merge into one rectangle clipped to
  // 200x90.
  for (std::size_t i = 0; i < pix.size(); ++i) out[i] = static_cast<std::uint8_t>(~prev->Pix.data()[i]);
  BGRA cur(std::move(pix), prev->Stride, prev->Rect);
  const auto got = Diff(*prev, cur);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Rectangle{{0, 0}, {200, 90}}));
}

TEST(Diff, RefusesImagesThatCannotBeCompared) {
  auto a = Make<BGRA>(64, 64);
  auto other_size = Make<BGRA>(64, 32);
  auto other_type = Make<BGR>(64, 64);
  // 100 bytes cannot hold 64 rows at stride 256, so this image's bytes do not cover its bounds.
  auto short_bytes = std::make_shared<BGRA>(PixelBytes::Allocate(100).first, 256, Rectangle{{0, 0}, {64, 64}});
  auto zero_width = std::make_shared<BGRA>(PixelBytes{}, 0, Rectangle{{0, 0}, {0, 64}});
  EXPECT_TRUE(Diff(*a, *other_size).empty());
  EXPECT_TRUE(Diff(*a, *other_type).empty());
  EXPECT_TRUE(Diff(*a, *short_bytes).empty());
  EXPECT_TRUE(Diff(*short_bytes, *a).empty());
  EXPECT_TRUE(Diff(*zero_width, *zero_width).empty());
}

// A capture of one area against the kept whole image: a change counts only inside the area, row
// padding never does, and a part that does not fit is a change.
TEST(SameIn, ComparesOnlyTheCapturedArea) {
  const auto prev = Make<BGRA>(200, 90, 8);
  const Rectangle area{{40, 20}, {104, 52}};
  const auto changed_in = WithChanges(*prev, {{60, 30}});
  // (39,20) is just left of the area and (104,51) lies on its exclusive right edge, so neither is
  // inside.
  const auto changed_out = WithChanges(*prev, {{150, 70}, {39, 20}, {104, 51}});
  EXPECT_TRUE(SameIn(*prev, *Crop(prev, area.Min, area.Max), area));
  EXPECT_TRUE(SameIn(*prev, *Crop(changed_out, area.Min, area.Max), area));
  EXPECT_FALSE(SameIn(*prev, *Crop(changed_in, area.Min, area.Max), area));
  // (103,51) is the last pixel inside the area.
  const auto last_pixel = WithChanges(*prev, {{103, 51}});
  EXPECT_FALSE(SameIn(*prev, *Crop(last_pixel, area.Min, area.Max), area));
  const auto part = Crop(prev, area.Min, area.Max);
  // A 65-wide area against a 64-wide part.
  EXPECT_FALSE(SameIn(*prev, *part, Rectangle{{40, 20}, {105, 52}})) << "size differs";
  // 210 exceeds the 200 width, so Crop returns the whole image and SameIn rejects the area.
  EXPECT_FALSE(SameIn(*prev, *Crop(prev, {180, 60}, {210, 90}), Rectangle{{180, 60}, {210, 90}})) << "outside";
  EXPECT_FALSE(SameIn(*Make<BGR>(200, 90), *part, area)) << "another pixel layout";
}

TEST(Crop, CopiesTheAreaAndKeepsItsPosition) {
  auto src = Make<BGRA>(128, 64, 8);
  const auto got = Crop(src, {32, 0}, {64, 32});
  ASSERT_NE(got, src);
  EXPECT_EQ(got->Bounds(), (Rectangle{{32, 0}, {64, 32}}));
  // 32 pixels at 4 bytes with no padding give 128-byte rows; 32 rows make 4096 bytes.
  EXPECT_EQ(got->BytesPerRow(), 128);
  ASSERT_EQ(got->Pixels().size(), 4096u);
  for (int y = 0; y < 32; ++y)
    EXPECT_EQ(std::memcmp(got->Pixels().data() + y * 128, src->Pix.data() + y * src->Stride + 32 * 4, 128), 0);
  // At takes image coordinates, so the copy answers at the source's positions, and the test
  // expects a zero pixel at (0,0), outside its bounds.
  EXPECT_EQ(got->At(40, 5), src->At(40, 5));
  EXPECT_EQ(got->At(0, 0), Color(bgra{}));
}

TEST(Crop, BGRSourceGivesZeroAlpha) {
  auto src = Make<BGR>(33, 33, 1);
  // The bottom-right 3x3 corner of a padded 3-byte image.
  const auto got = Crop(src, {30, 30}, {33, 33});
  ASSERT_EQ(got->BytesPerPixel(), 4);
  for (int y = 30; y < 33; ++y)
    for (int x = 30; x < 33; ++x) {
      const auto want = std::get<bgr>(src->At(x, y));
      EXPECT_EQ(std::get<bgra>(got->At(x, y)), (bgra{want.B, want.G, want.R, 0}));
    }
}

TEST(Crop, OutsideOrEmpty) {
  auto src = Make<BGRA>(64, 64);
  // 65 exceeds the 64 width and -1 lies left of it: both return the same pointer.
  EXPECT_EQ(Crop(src, {32, 32}, {65, 64}), src);
  EXPECT_EQ(Crop(src, {-1, 0}, {10, 10}), src);
  // A zero-width rectangle inside the source still yields a new image carrying those bounds and no
  // bytes.
  const auto empty = Crop(src, {64, 32}, {64, 64});
  EXPECT_EQ(empty->Bounds().Min, (Point{64, 32}));
  EXPECT_EQ(empty->Bounds().Max, (Point{64, 64}));
  EXPECT_TRUE(empty->Pixels().empty());
  // Inverted corners clamp to zero size.
  EXPECT_TRUE(Crop(src, {10, 10}, {5, 5})->Pixels().empty());
}

}  // namespace
}  // namespace rc::image
