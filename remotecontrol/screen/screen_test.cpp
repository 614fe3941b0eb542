#include "remotecontrol/screen/screen.hpp"

#include <gtest/gtest.h>

#include "remotecontrol/screen/x_screen.hpp"
#include "remotecontrol/screen/x_test_client.hpp"
#include "testing/x_server.hpp"

namespace rc::screen {
namespace {

using testclient::XTestClient;

Options OptionsFor(const rc::testing::XServer& s, bool shm = true) {
  Options o;
  o.display = s.display();
  o.xauthority = s.auth_file();
  o.use_shm = shm;
  o.window_tick = std::chrono::milliseconds(20);
  o.root_resize_delay = std::chrono::milliseconds(10);
  return o;
}

std::uint32_t Pattern(int x, int y) {
  return (static_cast<std::uint32_t>(x * 7 + y) & 0xff) << 16 | (static_cast<std::uint32_t>(y * 3) & 0xff) << 8 |
         (static_cast<std::uint32_t>(x ^ y) & 0xff);
}

// Every pixel of the capture against what the test client drew.
void ExpectPattern(const image::BinaryImage& img, const XTestClient& client) {
  const auto b = img.Bounds();
  int bad = 0;
  for (int y = b.Min.Y; y < b.Max.Y && bad < 5; ++y) {
    for (int x = b.Min.X; x < b.Max.X && bad < 5; ++x) {
      const auto c = image::ToRGBA(img.At(x, y));
      const std::uint32_t got = (c.R >> 8) << 16 | (c.G >> 8) << 8 | (c.B >> 8);
      const std::uint32_t want = client.Quantized(Pattern(x, y));
      if (got != want) {
        ADD_FAILURE() << "pixel (" << x << "," << y << ") got " << std::hex << got << " want " << want;
        ++bad;
      }
    }
  }
}

struct FormatCase {
  const char* name;
  int width, height, depth;
  bool server_shm, use_shm;
  int bytes_per_pixel;
  int stride;
};

class Formats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formats, CaptureGivesWhatWasDrawn) {
  const FormatCase& fc = GetParam();
  rc::testing::XServerOptions xo;
  xo.width = fc.width;
  xo.height = fc.height;
  xo.depth = fc.depth;
  if (!fc.server_shm) xo.extra_args = {"-extension", "MIT-SHM"};
  rc::testing::XServer server(xo);
  XTestClient client(server);
  client.Fill({{0, 0}, {fc.width, fc.height}}, Pattern);

  auto s = New(OptionsFor(server, fc.use_shm));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(static_cast<XScreen&>(**s).UsesShm(), fc.server_shm && fc.use_shm);
  const auto monitors = (*s)->Monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].Resolution, (Rectangle{{0, 0}, {fc.width, fc.height}}));
  EXPECT_TRUE(monitors[0].IsLive);

  for (int round = 0; round < 3; ++round) {  // segments and buffers are reused across captures
    auto img = (*s)->Capture(0);
    ASSERT_TRUE(img.has_value()) << img.error();
    EXPECT_EQ((*img)->Bounds(), (Rectangle{{0, 0}, {fc.width, fc.height}}));
    EXPECT_EQ((*img)->BytesPerPixel(), fc.bytes_per_pixel);
    EXPECT_EQ((*img)->BytesPerRow(), fc.stride);
    EXPECT_TRUE((*img)->Complete());
    ExpectPattern(**img, client);
    if (fc.bytes_per_pixel == 4 && fc.use_shm && fc.server_shm) {
      EXPECT_EQ(std::get<image::bgra>((*img)->At(5, 5)).A, 0);  // plane mask leaves the fourth byte out
    }
  }
  (*s)->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Xvfb, Formats,
    ::testing::Values(FormatCase{"depth 24, shared memory", 640, 480, 24, true, true, 4, 640 * 4},
                      FormatCase{"depth 24, GetImage", 640, 480, 24, true, false, 4, 640 * 4},
                      FormatCase{"server without MIT-SHM", 641, 479, 24, false, true, 4, 641 * 4},
                      FormatCase{"depth 16, odd width, shared memory", 333, 101, 16, true, true, 3, 333 * 3},
                      FormatCase{"depth 16, odd width, GetImage", 333, 101, 16, true, false, 3, 333 * 3}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Screen, CaptureOfUnknownMonitorOrFormatFails) {
  rc::testing::XServer server({.width = 320, .height = 200});
  auto s = New(OptionsFor(server));
  ASSERT_TRUE(s.has_value());
  for (MonitorID id : {-1, 1, 1000}) {
    auto img = (*s)->Capture(id);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error(), kCaptureFailed);
  }

  rc::testing::XServer eight({.width = 320, .height = 200, .depth = 8});
  auto s8 = New(OptionsFor(eight));
  ASSERT_TRUE(s8.has_value()) << s8.error();
  auto img = (*s8)->Capture(0);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error(), kUnknownFormat);
}

TEST(Screen, NoDisplayOrWrongCookie) {
  rc::testing::XServer server({.width = 320, .height = 200});
  Options o = OptionsFor(server);
  o.xauthority = "/nonexistent/xauth";
  EXPECT_FALSE(New(o).has_value());
  o = OptionsFor(server);
  o.display = ":1" + std::to_string(server.number() + 7000);
  EXPECT_FALSE(New(o).has_value());
}

TEST(Screen, ImagesOutliveTheScreen) {
  rc::testing::XServer server({.width = 320, .height = 200});
  XTestClient client(server);
  client.Fill({{0, 0}, {320, 200}}, Pattern);
  image::ImagePtr kept;
  {
    auto s = New(OptionsFor(server));
    ASSERT_TRUE(s.has_value());
    kept = *(*s)->Capture(0);
    (*s)->Close();
  }
  ExpectPattern(*kept, client);
}

// Every re-creation opens two X connections (the Screen's and the root-resize watcher's); the
// server allows 64 clients, so anything left behind soon makes New fail. (-noreset: a server
// whose last client leaves resets itself and refuses connections meanwhile.)
TEST(Screen, ManyRecreationsReleaseConnectionsAndSegments) {
  rc::testing::XServer server({.width = 320, .height = 200, .extra_args = {"-noreset", "-maxclients", "64"}});
  auto rects = std::make_shared<queue::Channel<Rectangle>>(1);
  auto errors = std::make_shared<queue::Channel<std::string>>(1);
  std::stop_source ctx;
  for (int i = 0; i < 300; ++i) {
    auto s = New(OptionsFor(server));
    ASSERT_TRUE(s.has_value()) << "round " << i << ": " << s.error();
    (*s)->StartEventProcessing(rects, ctx.get_token(), errors);
    ASSERT_TRUE((*s)->Capture(0).has_value()) << "round " << i;
    ASSERT_TRUE((*s)->Cursor().has_value()) << "round " << i;
    (*s)->Close();
  }
}

}  // namespace
}  // namespace rc::screen
