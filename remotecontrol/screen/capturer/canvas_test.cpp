#include "remotecontrol/screen/capturer/canvas.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace rc::capturer {
namespace {

using image::Rectangle;

constexpr int kW = 96, kH = 64, kStride = kW * 4 + 8;  // a padded row, as captures have

image::ImagePtr Solid(int w, int h, int stride, std::uint8_t seed) {
  auto [pix, out] = image::PixelBytes::Allocate(static_cast<std::size_t>(stride) * h);
  for (int i = 0; i < stride * h; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return std::make_shared<image::BGRA>(std::move(pix), stride, Rectangle{{0, 0}, {w, h}});
}

bool SamePixels(const image::BinaryImage& a, const image::BinaryImage& b) {
  for (int y = 0; y < kH; ++y)
    if (std::memcmp(a.Pixels().data() + y * a.BytesPerRow(), b.Pixels().data() + y * b.BytesPerRow(), kW * 4) != 0)
      return false;
  return true;
}

image::ImagePtr CopyOf(const std::vector<std::uint8_t>& bytes) {
  auto [pix, out] = image::PixelBytes::Allocate(bytes.size());
  std::memcpy(out, bytes.data(), bytes.size());
  return std::make_shared<image::BGRA>(std::move(pix), kStride, Rectangle{{0, 0}, {kW, kH}});
}

// The canvas against a plain reference that applies every patch to one copy: whichever buffers
// are still held and reused, every image handed out shows exactly what was drawn up to then.
// Now and then a whole capture that differs in one area comes in between, as the capture loop's
// periodic whole captures do.
TEST(MonitorCanvas, EveryImageShowsAllPatchesSoFar) {
  std::mt19937 rng(7);
  MonitorCanvas canvas;
  image::ImagePtr whole = Solid(kW, kH, kStride, 1);
  std::vector<std::uint8_t> reference(whole->Pixels().begin(), whole->Pixels().end());
  canvas.Reset(whole);
  std::vector<std::pair<image::ImagePtr, std::vector<std::uint8_t>>> held;
  for (int step = 0; step < 200; ++step) {
    const int x0 = static_cast<int>(rng() % kW), y0 = static_cast<int>(rng() % kH);
    const Rectangle area{{x0, y0}, {x0 + 1 + static_cast<int>(rng() % (kW - x0)), y0 + 1 + static_cast<int>(rng() % (kH - y0))}};
    image::ImagePtr part = Solid(area.Dx(), area.Dy(), area.Dx() * 4, static_cast<std::uint8_t>(step));
    const bool whole_capture = rng() % 8 == 0;
    image::ImagePtr img = whole_capture ? nullptr : canvas.Patch(*part, area);
    for (int y = 0; y < area.Dy(); ++y)
      std::memcpy(reference.data() + (area.Min.Y + y) * kStride + area.Min.X * 4, part->Pixels().data() + y * area.Dx() * 4,
                  static_cast<std::size_t>(area.Dx()) * 4);
    if (whole_capture) {
      img = CopyOf(reference);
      canvas.Advance(img, {area});
    } else if (!img) {  // every buffer held: the caller captures the whole monitor
      img = CopyOf(reference);
      canvas.Reset(img);
    }
    image::BGRA expected(image::PixelBytes(nullptr, reference.data(), reference.size()), kStride, Rectangle{{0, 0}, {kW, kH}});
    ASSERT_TRUE(SamePixels(*img, expected)) << "step " << step;
    // Images handed out earlier never change while someone holds them.
    for (const auto& [old, bytes] : held) {
      ASSERT_EQ(std::memcmp(old->Pixels().data(), bytes.data(), bytes.size()), 0) << "step " << step;
    }
    if (rng() % 3 == 0) held.emplace_back(img, std::vector<std::uint8_t>(img->Pixels().begin(), img->Pixels().end()));
    if (held.size() > 2 || rng() % 4 == 0) {
      if (!held.empty()) held.erase(held.begin());
    }
  }
}

TEST(MonitorCanvas, RefusesWhatDoesNotFit) {
  MonitorCanvas canvas;
  const auto part = Solid(8, 8, 32, 3);
  EXPECT_EQ(canvas.Patch(*part, Rectangle{{0, 0}, {8, 8}}), nullptr) << "no whole image yet";
  canvas.Reset(Solid(kW, kH, kStride, 1));
  EXPECT_EQ(canvas.Patch(*part, Rectangle{{90, 0}, {98, 8}}), nullptr) << "outside the monitor";
  EXPECT_EQ(canvas.Patch(*part, Rectangle{{0, 0}, {9, 8}}), nullptr) << "size differs";
  auto [pix, out] = image::PixelBytes::Allocate(8 * 8 * 3);
  std::memset(out, 0, 8 * 8 * 3);
  const image::BGR bgr(std::move(pix), 24, Rectangle{{0, 0}, {8, 8}});
  EXPECT_EQ(canvas.Patch(bgr, Rectangle{{0, 0}, {8, 8}}), nullptr) << "another pixel layout";
  EXPECT_NE(canvas.Patch(*part, Rectangle{{0, 0}, {8, 8}}), nullptr);
}

}  // namespace
}  // namespace rc::capturer
