#pragma once
// Change detection between two captures of one monitor, and cutting changed areas out.

#include <cstdint>
#include <span>
#include <vector>

#include "remotecontrol/image/image.hpp"

namespace rc::image {

inline constexpr int kTileSize = 32;

// The changed areas between two captures of the same size and pixel type, in the current
// image's coordinates counted from its first pixel: changed 32x32 tiles merged into
// non-overlapping rectangles, ordered by their top-left tile, row by row, clipped to the image.
// Images of unequal bounds or pixel types, empty images and images whose bytes do not cover
// their bounds give no rectangles.
std::vector<Rectangle> Diff(const BinaryImage& previous, const BinaryImage& current);

// Diff limited to `area` (counted from the first pixel, as Diff's results are), widened to whole
// tiles: for callers that know the images agree everywhere else.
std::vector<Rectangle> DiffIn(const BinaryImage& previous, const BinaryImage& current, Rectangle area);

// Whether `part`, a capture of `area` alone (counted from the first pixel of `previous`), shows
// the same pixels as `previous` there. Anything that does not fit counts as a change.
bool SameIn(const BinaryImage& previous, const BinaryImage& part, Rectangle area);

// `area` widened outwards to whole 32x32 tiles and clipped to `bounds`.
Rectangle TileAligned(Rectangle area, const Rectangle& bounds);

// A new BGRA holding the pixels of [min, max), whose bounds are that same rectangle (alpha 0 when
// the source is BGR). A non-empty rectangle that does not lie inside the source's bounds, or a
// source whose bytes do not cover its bounds, gives the source itself.
ImagePtr Crop(const ImagePtr& image, Point min, Point max);

// The two steps of Diff, exposed for tests and benchmarks.
//
// Tile flags: (ceil(width/32) + 1) columns by (ceil(height/32) + 1) rows, row by row; the last
// column and row stay clear so that merging needs no bounds tests. Both buffers must hold
// `height` rows of `width * bpp` bytes at their own strides.
struct TileGrid {
  int cols = 0;
  int rows = 0;
  std::vector<std::uint8_t> flags;
};
TileGrid GenDirtyBlocks(const std::uint8_t* previous, int previous_stride, const std::uint8_t* current,
                        int current_stride, int width, int height, int bpp);
// Consumes the flags.
std::vector<Rectangle> MergeDirtyBlocks(TileGrid& grid, int width, int height);

}  // namespace rc::image
