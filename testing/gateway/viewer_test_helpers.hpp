#pragma once
// For the viewer's tests: screen-images frames written by hand, byte by byte as the wire format
// lays them out, with solid-coloured JPEG tiles made by TurboJPEG (what the agent would send), and
// pixel checks on canvases and PNG files.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include "testing/gateway/viewer_canvas.hpp"

namespace rc::testing {

inline constexpr Rgb kRed{220, 20, 30};
inline constexpr Rgb kGreen{20, 200, 40};
inline constexpr Rgb kBlue{30, 40, 210};

struct Tile {
  int x0, y0, x1, y1;
  Rgb colour;
};

// A solid-coloured JPEG of the tile's size, made with TurboJPEG directly.
inline std::string SolidJpeg(int w, int h, Rgb c) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = c.r;
    rgb[i + 1] = c.g;
    rgb[i + 2] = c.b;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0);
  std::string jpeg = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

inline std::string Record(int length, int x0, int y0, int x1, int y1, std::int64_t time) {
  return "NIMAGEDATA LENGTH " + std::to_string(length) + " " + std::to_string(x0) + " " +
         std::to_string(y0) + " " + std::to_string(x1) + " " + std::to_string(y1) + " IMG " +
         std::to_string(time) + " JPG\n";
}

inline std::string Wrap(const std::string& body, std::int64_t time, int monitor_number) {
  const auto n = std::to_string(body.size());
  const auto t = std::to_string(time);
  return "QB " + n + " S IB " + t + " 1 1 0 " + n + " 1 " + std::to_string(monitor_number) + "\n" + body +
         "QB END " + t + " 1\n";
}

// A screen-images frame written byte by byte the way the wire format lays it out.
inline std::string Frame(std::int64_t time, int monitor_number, const std::vector<Tile>& tiles) {
  std::string body = "CACHE NIL --\n";
  for (const Tile& t : tiles) {
    const std::string jpeg = SolidJpeg(t.x1 - t.x0, t.y1 - t.y0, t.colour);
    body += Record(static_cast<int>(jpeg.size()), t.x0, t.y0, t.x1, t.y1, time) + jpeg;
  }
  body += "FINISHED " + std::to_string(time) + "\n";
  return Wrap(body, time, monitor_number);
}

inline void ExpectNear(std::optional<Rgb> got, Rgb want, int x, int y) {
  ASSERT_TRUE(got) << "no pixel at " << x << "," << y;
  constexpr int kJpegTolerance = 12;
  EXPECT_NEAR(got->r, want.r, kJpegTolerance) << "at " << x << "," << y;
  EXPECT_NEAR(got->g, want.g, kJpegTolerance) << "at " << x << "," << y;
  EXPECT_NEAR(got->b, want.b, kJpegTolerance) << "at " << x << "," << y;
}

inline void ExpectNear(const ViewerCanvas& canvas, int x, int y, Rgb want) {
  ExpectNear(canvas.PixelAt(x, y), want, x, y);
}

// A PNG file read back with libpng's own reader.
struct PngPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::optional<Rgb> PixelAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return Rgb{p[0], p[1], p[2]};
  }
};

inline std::optional<PngPicture> ReadPng(const std::filesystem::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  PngPicture out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return std::nullopt;
  return out;
}

}  // namespace rc::testing
