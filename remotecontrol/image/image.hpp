#pragma once
// Pixel records of screen captures and crops.
//
// BGR (3 bytes a pixel) and BGRA (4 bytes a pixel) share one layout: pixel (x, y) starts at byte
// (y - Rect.Min.Y) * Stride + (x - Rect.Min.X) * n. Stride may exceed width * n (X pads rows).
// A record never changes after it is built; records are shared through ImagePtr, and their bytes
// through PixelBytes, whose owner may be a heap block, an X reply or a shared-memory segment.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "remotecontrol/image/geometry.hpp"

namespace rc::image {

// Read-only bytes kept alive by their owner.
class PixelBytes {
 public:
  PixelBytes() = default;
  PixelBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // A new heap block of `size` bytes, not initialised; the caller fills it through the pointer
  // before sharing the bytes.
  static std::pair<PixelBytes, std::uint8_t*> Allocate(std::size_t size);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// 16-bit channels (a byte times 257).
struct RGBA64 {
  std::uint32_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const RGBA64&, const RGBA64&) = default;
};

struct bgr {
  std::uint8_t B = 0, G = 0, R = 0;
  RGBA64 RGBA() const { return {R * 257u, G * 257u, B * 257u, 0xffffu}; }
  friend bool operator==(const bgr&, const bgr&) = default;
};

struct bgra {
  std::uint8_t B = 0, G = 0, R = 0, A = 0;
  RGBA64 RGBA() const { return {R * 257u, G * 257u, B * 257u, A * 257u}; }
  friend bool operator==(const bgra&, const bgra&) = default;
};

using Color = std::variant<bgr, bgra, RGBA64>;
RGBA64 ToRGBA(const Color& c);

// Converts any colour to one pixel type. One shared object per type, so two images have the same
// model exactly when they are of the same pixel type.
class PixelModel {
 public:
  enum class Kind { BGR, BGRA };
  explicit constexpr PixelModel(Kind k) : kind_(k) {}
  Kind kind() const { return kind_; }
  Color Convert(const Color& c) const;

 private:
  Kind kind_;
};
const PixelModel& BGRModel();
const PixelModel& BGRAModel();

class BinaryImage {
 public:
  virtual ~BinaryImage() = default;
  // Pixel (x, y); the zero colour outside Bounds().
  virtual Color At(int x, int y) const = 0;
  virtual Rectangle Bounds() const = 0;
  virtual int BytesPerRow() const = 0;
  virtual const PixelModel* ColorModel() const = 0;
  virtual std::span<const std::uint8_t> Pixels() const = 0;
  virtual int BytesPerPixel() const = 0;

  // True when Pixels() holds every row of Bounds() at BytesPerRow() apart. Checked before any
  // reader walks the bytes.
  bool Complete() const;
};

using ImagePtr = std::shared_ptr<const BinaryImage>;

namespace detail {
template <int N, class Pixel, const PixelModel& (*Model)()>
class Record final : public BinaryImage {
 public:
  Record() = default;
  Record(PixelBytes pix, int stride, Rectangle rect) : Pix(std::move(pix)), Stride(stride), Rect(rect) {}

  PixelBytes Pix;
  int Stride = 0;
  Rectangle Rect;

  Color At(int x, int y) const override {
    const Point p{x, y};
    if (p.X < Rect.Min.X || p.X >= Rect.Max.X || p.Y < Rect.Min.Y || p.Y >= Rect.Max.Y) return Pixel{};
    const std::size_t off = static_cast<std::size_t>(y - Rect.Min.Y) * static_cast<std::size_t>(Stride) +
                            static_cast<std::size_t>(x - Rect.Min.X) * N;
    if (off + N > Pix.size()) return Pixel{};
    const std::uint8_t* s = Pix.data() + off;
    if constexpr (N == 3) {
      return bgr{s[0], s[1], s[2]};
    } else {
      return bgra{s[0], s[1], s[2], s[3]};
    }
  }
  Rectangle Bounds() const override { return Rect; }
  int BytesPerRow() const override { return Stride; }
  const PixelModel* ColorModel() const override { return &Model(); }
  std::span<const std::uint8_t> Pixels() const override { return Pix.span(); }
  int BytesPerPixel() const override { return N; }
};
}  // namespace detail

using BGR = detail::Record<3, bgr, BGRModel>;
using BGRA = detail::Record<4, bgra, BGRAModel>;

}  // namespace rc::image
