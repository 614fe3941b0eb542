#include "remotecontrol/image/libjpeg/encode.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <thread>

namespace rc::libjpeg {
namespace {

using image::BGR;
using image::BGRA;
using image::PixelBytes;
using image::Rectangle;

// A gradient image with `pad` bytes of noise after each row.
template <class Rec>
std::shared_ptr<Rec> Gradient(int w, int h, int pad = 0, Rectangle at = {}) {
  const int n = Rec().BytesPerPixel();
  const int stride = w * n + pad;
  auto [pix, out] = PixelBytes::Allocate(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = out + y * stride + x * n;
      p[0] = static_cast<std::uint8_t>(x * 3);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>(x + y);
      if (n == 4) p[3] = 0x5a;
    }
    for (int k = w * n; k < stride; ++k) out[y * stride + k] = static_cast<std::uint8_t>(k * 31 + y);
  }
  if (at.Empty()) at = Rectangle{{0, 0}, {w, h}};
  return std::make_shared<Rec>(std::move(pix), stride, at);
}

// What TurboJPEG makes of the same packed pixels with the settings the encoder promises.
std::vector<std::uint8_t> Reference(const BGRA& img, int quality) {
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(h, img.Pix.data(), img.Rect.Dx(), img.Stride, img.Rect.Dy(), TJPF_BGRX, &out, &size,
                        TJSAMP_420, quality, TJFLAG_FASTDCT),
            0);
  std::vector<std::uint8_t> v(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return v;
}

TEST(Encode, CropGivesA420JpegOfItsSize) {
  auto img = Gradient<BGRA>(32, 32, 0, Rectangle{{64, 32}, {96, 64}});
  std::vector<std::uint8_t> sink = {1, 2, 3};
  ASSERT_TRUE(Encode(sink, *img, img->Pixels()).has_value());
  ASSERT_GT(sink.size(), 3u);
  EXPECT_EQ(sink[0], 1);
  EXPECT_EQ(sink[3], 0xff);  // SOI
  EXPECT_EQ(sink[4], 0xd8);
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, samp = -1, cs = -1;
  ASSERT_EQ(tjDecompressHeader3(d, sink.data() + 3, sink.size() - 3, &w, &h, &samp, &cs), 0);
  tjDestroy(d);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  EXPECT_EQ(samp, TJSAMP_420);
}

TEST(Encode, DefaultQualityIs75AndSettingsMatchTheLibrary) {
  auto img = Gradient<BGRA>(70, 45);
  std::vector<std::uint8_t> a, b;
  ASSERT_TRUE(Encode(a, *img, img->Pixels()).has_value());
  EXPECT_EQ(a, Reference(*img, 75));
  ASSERT_TRUE(Encode(b, *img, img->Pixels(), 15).has_value());
  EXPECT_EQ(b, Reference(*img, 15));
}

TEST(Encode, SameJpegFromBGRAndBGRAAndFromPaddedRows) {
  auto packed = Gradient<BGRA>(33, 17);
  auto padded = Gradient<BGRA>(33, 17, 12);
  auto three = Gradient<BGR>(33, 17, 1);
  std::string a, b, c;
  ASSERT_TRUE(Encode(a, *packed, packed->Pixels(), 60).has_value());
  ASSERT_TRUE(Encode(b, *padded, padded->Pixels(), 60).has_value());
  ASSERT_TRUE(Encode(c, *three, three->Pixels(), 60).has_value());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
}

TEST(Encode, ErrorsLeaveTheSinkUnchanged) {
  auto img = Gradient<BGRA>(32, 32);
  auto zero_width = std::make_shared<BGRA>(PixelBytes{}, 0, Rectangle{{64, 32}, {64, 64}});
  struct Case {
    const image::BinaryImage* img;
    std::span<const std::uint8_t> pixels;
    std::optional<int> quality;
    std::string error;
  };
  const Case cases[] = {
      {zero_width.get(), zero_width->Pixels(), {}, "image with invalid size, dx: 0, dy: 32 (both must be > 0)"},
      {img.get(), img->Pixels(), 101, "error compressing image"},
      {img.get(), {}, {}, "pixel bytes do not cover the image: 0 bytes for 32x32 at pitch 128"},
      {img.get(), img->Pixels().first(4095), {}, "pixel bytes do not cover the image: 4095 bytes for 32x32 at pitch 128"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> sink = {9};
    const auto r = Encode(sink, *c.img, c.pixels, c.quality);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(sink, std::vector<std::uint8_t>{9});
  }
}

TEST(Encode, RecoversAfterAFailureAndServesSeveralThreads) {
  auto img = Gradient<BGRA>(96, 64, 4);
  std::vector<std::uint8_t> want;
  ASSERT_TRUE(Encode(want, *img, img->Pixels(), 60).has_value());
  std::vector<std::uint8_t> sink;
  ASSERT_FALSE(Encode(sink, *img, img->Pixels(), 101).has_value());
  ASSERT_TRUE(Encode(sink, *img, img->Pixels(), 60).has_value());
  EXPECT_EQ(sink, want);

  auto big = Gradient<BGR>(640, 480, 3);
  std::vector<std::uint8_t> want_big;
  ASSERT_TRUE(Encode(want_big, *big, big->Pixels(), 60).has_value());
  std::vector<std::jthread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::vector<std::uint8_t> a, b;
        const bool good = Encode(a, *img, img->Pixels(), 60).has_value() &&
                          Encode(b, *big, big->Pixels(), 60).has_value() && a == want && b == want_big;
        ok[static_cast<std::size_t>(t)] += good ? 1 : 0;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok, std::vector<int>(4, 20));
}

}  // namespace
}  // namespace rc::libjpeg
