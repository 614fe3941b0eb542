/*
 * Finds which 32x32 tiles differ between two same-sized captures and reports them as rectangles,
 * and copies an area of an image into a new 4-byte-per-pixel image. Diff and DiffIn check that the
 * images can be compared, then run GenDirtyBlocks, which marks changed tiles in a flag grid with a
 * clear extra row and column, and then MergeDirtyBlocks, which consumes those flags into
 * rectangles. DiffIn first widens its area with TileAligned so its tiles line up with the whole
 * image's grid, then shifts the rectangles back. SameIn compares a separately captured part, such
 * as one Crop makes, against the same area of the kept image.
 */
#include "remotecontrol/image/diff.hpp"

#include <algorithm>
#include <cstring>

namespace rc::image {

TileGrid GenDirtyBlocks(const std::uint8_t* previous, int previous_stride, const std::uint8_t* current,
                        int current_stride, int width, int height, int bpp) {
  TileGrid g;
  // Non-positive sizes give a grid with zero columns and rows, which MergeDirtyBlocks turns into
  // no rectangles.
  if (width <= 0 || height <= 0 || bpp <= 0) return g;
  // Counts round up so a partial edge tile still gets a flag: width 100 gives 4 columns, the last
  // covering pixels 96 to 99.
  const int tile_cols = (width + kTileSize - 1) / kTileSize;
  const int tile_rows = (height + kTileSize - 1) / kTileSize;
  // The extra column and row are never set, so MergeDirtyBlocks' rightward and downward runs stop
  // on them without bounds checks.
  g.cols = tile_cols + 1;
  g.rows = tile_rows + 1;
  g.flags.assign(static_cast<std::size_t>(g.cols) * static_cast<std::size_t>(g.rows), 0);

  // Only width*bpp bytes per row are compared, never the stride, so row padding cannot mark a tile
  // dirty.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bpp);
  const std::size_t tile_bytes = static_cast<std::size_t>(kTileSize) * static_cast<std::size_t>(bpp);
  for (int i = 0; i < tile_rows; ++i) {
    std::uint8_t* flags = g.flags.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(g.cols);
    // Counts tiles flagged in this tile row; once it reaches tile_cols, the remaining pixel rows
    // can add nothing and are skipped.
    int dirty = 0;
    const int y_end = std::min(height, (i + 1) * kTileSize);
    // An unchanged pixel row costs one comparison over the whole row; only a changed row is
    // looked at tile by tile, and a tile stops being compared once it is known to be dirty.
    for (int y = i * kTileSize; y < y_end && dirty < tile_cols; ++y) {
      const std::uint8_t* p = previous + static_cast<std::size_t>(y) * static_cast<std::size_t>(previous_stride);
      const std::uint8_t* c = current + static_cast<std::size_t>(y) * static_cast<std::size_t>(current_stride);
      if (std::memcmp(p, c, row_bytes) == 0) continue;
      for (int j = 0; j < tile_cols; ++j) {
        if (flags[j]) continue;
        const std::size_t off = static_cast<std::size_t>(j) * tile_bytes;
        // The last tile may be narrower: with width 100 and bpp 4, row_bytes is 400 and tile 3
        // starts at 384, so only 16 bytes are compared.
        const std::size_t n = std::min(tile_bytes, row_bytes - off);
        if (std::memcmp(p + off, c + off, n) != 0) {
          flags[j] = 1;
          ++dirty;
        }
      }
    }
  }
  return g;
}

std::vector<Rectangle> MergeDirtyBlocks(TileGrid& g, int width, int height) {
  std::vector<Rectangle> out;
  const auto at = [&](int i, int j) -> std::uint8_t& {
    return g.flags[static_cast<std::size_t>(i) * static_cast<std::size_t>(g.cols) + static_cast<std::size_t>(j)];
  };
  for (int i = 0; i < g.rows; ++i) {
    for (int j = 0; j < g.cols; ++j) {
      // Each set flag is cleared as it joins a rectangle, so every dirty tile lands in exactly one
      // rectangle and rectangles never overlap.
      if (!at(i, j)) continue;
      at(i, j) = 0;
      int w = 1;
      while (at(i, j + w)) {
        at(i, j + w) = 0;
        ++w;
      }
      int h = 1;
      // Grows down only while all w tiles under the run are set. Tiles
      // (0,0),(0,1),(1,0),(1,1),(1,2) give a 2x2 block from (0,0), then (1,2) alone, because row
      // 1's extra tile is left for a later rectangle.
      for (;;) {
        const int row = i + h;
        bool full = true;
        for (int k = 0; k < w && full; ++k) full = at(row, j + k) != 0;
        if (!full) break;
        for (int k = 0; k < w; ++k) at(row, j + k) = 0;
        ++h;
      }
      // Far corners are clipped to the image, so with width 100 a run ending at tile 3 ends at x
      // 100, not 128.
      out.push_back(Rectangle{{kTileSize * j, kTileSize * i},
                              {std::min(kTileSize * (j + w), width), std::min(kTileSize * (i + h), height)}});
    }
  }
  return out;
}

std::vector<Rectangle> Diff(const BinaryImage& previous, const BinaryImage& current) {
  const Rectangle b = current.Bounds();
  if (!(previous.Bounds() == b) || previous.ColorModel() != current.ColorModel()) return {};
  if (b.Empty() || !previous.Complete() || !current.Complete()) return {};
  // Sizes come from Dx and Dy, not the bounds' corner, so results count from the first pixel
  // whatever the bounds' Min.
  TileGrid grid = GenDirtyBlocks(previous.Pixels().data(), previous.BytesPerRow(), current.Pixels().data(),
                                 current.BytesPerRow(), b.Dx(), b.Dy(), current.BytesPerPixel());
  return MergeDirtyBlocks(grid, b.Dx(), b.Dy());
}

Rectangle TileAligned(Rectangle area, const Rectangle& bounds) {
  // down rounds toward negative infinity to a multiple of 32 (45 to 32, -5 to -32); up mirrors it
  // toward positive infinity (70 to 96), so the aligned rectangle contains area before clipping.
  auto down = [](int v) { return v >= 0 ? v / kTileSize * kTileSize : -((-v + kTileSize - 1) / kTileSize * kTileSize); };
  auto up = [&](int v) { return -down(-v); };
  const Rectangle aligned{{down(area.Min.X), down(area.Min.Y)}, {up(area.Max.X), up(area.Max.Y)}};
  return Intersect(aligned, bounds);
}

std::vector<Rectangle> DiffIn(const BinaryImage& previous, const BinaryImage& current, Rectangle area) {
  const Rectangle b = current.Bounds();
  if (!(previous.Bounds() == b) || previous.ColorModel() != current.ColorModel()) return {};
  if (b.Empty() || !previous.Complete() || !current.Complete()) return {};
  // Tiles stay on the whole image's grid.
  const Rectangle a = TileAligned(area, Rectangle{{0, 0}, {b.Dx(), b.Dy()}});
  if (a.Empty()) return {};
  const int bpp = current.BytesPerPixel();
  // a.Min is a multiple of 32, so the sub-grid's tile (0,0) is a tile of the whole image.
  auto at = [&](const BinaryImage& img) {
    return img.Pixels().data() + static_cast<std::size_t>(a.Min.Y) * static_cast<std::size_t>(img.BytesPerRow()) +
           static_cast<std::size_t>(a.Min.X) * static_cast<std::size_t>(bpp);
  };
  TileGrid grid = GenDirtyBlocks(at(previous), previous.BytesPerRow(), at(current), current.BytesPerRow(), a.Dx(),
                                 a.Dy(), bpp);
  std::vector<Rectangle> out = MergeDirtyBlocks(grid, a.Dx(), a.Dy());
  // A tile at sub-grid (0,0) with a.Min at (64,32) becomes {64,32}-{96,64}.
  for (auto& r : out) r = Rectangle{{r.Min.X + a.Min.X, r.Min.Y + a.Min.Y}, {r.Max.X + a.Min.X, r.Max.Y + a.Min.Y}};
  return out;
}

bool SameIn(const BinaryImage& previous, const BinaryImage& part, Rectangle area) {
  const Rectangle b = previous.Bounds();
  if (previous.ColorModel() != part.ColorModel() || !previous.Complete() || !part.Complete()) return false;
  // part's size must equal area's, but the position of part's own bounds is not checked.
  if (area.Empty() || !Rectangle{{0, 0}, {b.Dx(), b.Dy()}}.Contains(area)) return false;
  if (part.Bounds().Dx() != area.Dx() || part.Bounds().Dy() != area.Dy()) return false;
  const auto bpp = static_cast<std::size_t>(previous.BytesPerPixel());
  const auto width = static_cast<std::size_t>(area.Dx()) * bpp;
  for (int y = 0; y < area.Dy(); ++y) {
    const std::uint8_t* was = previous.Pixels().data() +
                              static_cast<std::size_t>(area.Min.Y + y) * static_cast<std::size_t>(previous.BytesPerRow()) +
                              static_cast<std::size_t>(area.Min.X) * bpp;
    // part is read from its first byte at its own stride, so its row y pairs with previous's row
    // area.Min.Y + y; only pixel bytes are compared, so padding on either side is ignored.
    const std::uint8_t* now = part.Pixels().data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(part.BytesPerRow());
    if (std::memcmp(was, now, width) != 0) return false;
  }
  return true;
}

ImagePtr Crop(const ImagePtr& image, Point min, Point max) {
  if (!image) return image;
  const Rectangle r{min, max};
  const Rectangle src = image->Bounds();
  // A null image, a rectangle outside the source, or a source whose bytes do not cover its bounds
  // returns the source itself, not a copy.
  if (!src.Contains(r) || !image->Complete()) return image;

  // Clamping gives an inverted rectangle such as {10,10}-{5,5} zero bytes instead of a negative
  // size.
  const int w = std::max(0, r.Dx());
  const int h = std::max(0, r.Dy());
  const std::size_t dst_stride = static_cast<std::size_t>(w) * 4;
  auto [pix, out] = PixelBytes::Allocate(dst_stride * static_cast<std::size_t>(h));
  if (!r.Empty()) {
    const int n = image->BytesPerPixel();
    const std::size_t src_stride = static_cast<std::size_t>(image->BytesPerRow());
    const std::uint8_t* base = image->Pixels().data();
    for (int y = 0; y < h; ++y) {
      // Offsets subtract src.Min because the source's bytes start at its bounds' Min, which need
      // not be (0,0).
      const std::uint8_t* s = base + static_cast<std::size_t>(min.Y - src.Min.Y + y) * src_stride +
                              static_cast<std::size_t>(min.X - src.Min.X) * static_cast<std::size_t>(n);
      std::uint8_t* d = out + static_cast<std::size_t>(y) * dst_stride;
      if (n == 4) {
        std::memcpy(d, s, dst_stride);
      } else {
        // Any pixel size other than 4 is read as 3 bytes, copied into the first three bytes with
        // the fourth set to 0.
        for (int x = 0; x < w; ++x, s += 3, d += 4) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
          d[3] = 0;
        }
      }
    }
  }
  // The copy is packed at 4 bytes per pixel and keeps r as its bounds, so pixels keep their source
  // coordinates.
  return std::make_shared<BGRA>(std::move(pix), static_cast<int>(dst_stride), r);
}

}  // namespace rc::image
