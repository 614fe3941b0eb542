#include "remotecontrol/image/image.hpp"

#include <fmt/format.h>

namespace rc::image {

std::pair<PixelBytes, std::uint8_t*> PixelBytes::Allocate(std::size_t size) {
  auto block = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  std::uint8_t* raw = block.get();
  return {PixelBytes(std::shared_ptr<const void>(std::move(block), raw), raw, size), raw};
}

RGBA64 ToRGBA(const Color& c) {
  return std::visit(
      [](const auto& v) -> RGBA64 {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, RGBA64>) {
          return v;
        } else {
          return v.RGBA();
        }
      },
      c);
}

Color PixelModel::Convert(const Color& c) const {
  if (kind_ == Kind::BGR && std::holds_alternative<bgr>(c)) return c;
  if (kind_ == Kind::BGRA && std::holds_alternative<bgra>(c)) return c;
  const RGBA64 v = ToRGBA(c);
  const auto b8 = [](std::uint32_t x) { return static_cast<std::uint8_t>(x >> 8); };
  if (kind_ == Kind::BGR) return bgr{b8(v.B), b8(v.G), b8(v.R)};
  return bgra{b8(v.B), b8(v.G), b8(v.R), b8(v.A)};
}

const PixelModel& BGRModel() {
  static const PixelModel model(PixelModel::Kind::BGR);
  return model;
}

const PixelModel& BGRAModel() {
  static const PixelModel model(PixelModel::Kind::BGRA);
  return model;
}

bool BinaryImage::Complete() const {
  const Rectangle r = Bounds();
  if (r.Empty()) return true;
  const long long w = r.Dx(), h = r.Dy(), n = BytesPerPixel(), stride = BytesPerRow();
  if (stride < w * n) return false;
  return static_cast<long long>(Pixels().size()) >= stride * (h - 1) + w * n;
}

std::string log_text(const Point& p) { return fmt::format("({},{})", p.X, p.Y); }

std::string log_text(const Rectangle& r) {
  return fmt::format("({},{})-({},{})", r.Min.X, r.Min.Y, r.Max.X, r.Max.Y);
}

}  // namespace rc::image
