/*
 * Runs the Screen against a real X server started for each test, with a client that draws a known
 * pattern. Captures must reproduce that pattern across depths and with or without shared memory.
 * Bad monitor ids and an 8-bit depth must fail with the named errors, and a display without RandR
 * must still yield one monitor. Connection setup must refuse wrong displays and malformed
 * authority files. Images must outlive their Screen, and repeated creation and closing must give
 * back every X client and segment.
 */
#include "remotecontrol/screen/screen.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "remotecontrol/screen/x_screen.hpp"
#include "remotecontrol/screen/x_test_client.hpp"
#include "testing/x_server.hpp"

namespace rc::screen {
namespace {

using testclient::ShowsPattern;
using testclient::TestOptions;
using testclient::TestPattern;
using testclient::XTestClient;

// One server setup and the image expected from it; bytes_per_pixel and stride describe the
// returned image, not the server's pixmap.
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
  // With MIT-SHM turned off on the server, New must fall back to plain GetImage even though
  // use_shm asks for shared memory.
  if (!fc.server_shm) xo.extra_args = {"-extension", "MIT-SHM"};
  rc::testing::XServer server(xo);
  XTestClient client(server);
  client.Fill({{0, 0}, {fc.width, fc.height}}, TestPattern);

  auto s = New(TestOptions(server, fc.use_shm));
  ASSERT_TRUE(s.has_value()) << s.error();
  // Shared memory is used only when the server offers it and the options ask for it.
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
    EXPECT_TRUE(ShowsPattern(**img, client));
    if (fc.bytes_per_pixel == 4 && fc.use_shm && fc.server_shm) {
      EXPECT_EQ(std::get<image::bgra>((*img)->At(5, 5)).A, 0);  // plane mask leaves the fourth byte out
    }
  }
  (*s)->Close();
}

// Depth 16 gives 3 bytes per pixel and a stride of width*3, because 5-6-5 captures are unpacked
// into packed BGR. The server pads the same 333-pixel rows to 668 bytes.
INSTANTIATE_TEST_SUITE_P(
    Xvfb, Formats,
    ::testing::Values(FormatCase{"depth 24, shared memory", 640, 480, 24, true, true, 4, 640 * 4},
                      FormatCase{"depth 24, GetImage", 640, 480, 24, true, false, 4, 640 * 4},
                      FormatCase{"server without MIT-SHM", 641, 479, 24, false, true, 4, 641 * 4},
                      FormatCase{"depth 16, odd width, shared memory", 333, 101, 16, true, true, 3, 333 * 3},
                      FormatCase{"depth 16, odd width, GetImage", 333, 101, 16, true, false, 3, 333 * 3}),
    [](const auto& info) {
      // Parameter names become test names, which accept only letters, digits and underscores, so
      // every other character is replaced.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Screen, CaptureOfUnknownMonitorOrFormatFails) {
  rc::testing::XServer server({.width = 320, .height = 200});
  auto s = New(TestOptions(server));
  ASSERT_TRUE(s.has_value());
  // -1 lies below the range, and 1 and 1000 lie past the single monitor this server has.
  for (MonitorID id : {-1, 1, 1000}) {
    auto img = (*s)->Capture(id);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error(), kCaptureFailed);
  }

  // An 8-bit server still yields a Screen, because New accepts an unknown format; the failure only
  // shows when a capture is attempted.
  rc::testing::XServer eight({.width = 320, .height = 200, .depth = 8});
  auto s8 = New(TestOptions(eight));
  ASSERT_TRUE(s8.has_value()) << s8.error();
  auto img = (*s8)->Capture(0);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error(), kUnknownFormat);
}

TEST(Screen, WithoutRandrOneMonitorCoversTheRoot) {
  rc::testing::XServer server({.width = 333, .height = 222, .extra_args = {"-extension", "RANDR"}});
  auto s = New(TestOptions(server));
  ASSERT_TRUE(s.has_value());
  const std::vector<Monitor> want = {{Rectangle{{0, 0}, {333, 222}}, false, true, false}};
  EXPECT_EQ((*s)->Monitors(), want);
  EXPECT_TRUE((*s)->Capture(0).has_value());
}

TEST(Screen, NoDisplayOrWrongCookie) {
  rc::testing::XServer server({.width = 320, .height = 200});
  Options o = TestOptions(server);
  o.xauthority = "/nonexistent/xauth";
  EXPECT_FALSE(New(o).has_value());
  o = TestOptions(server);
  // Prefixing "1" to a number shifted by 7000 names a display this test's server does not serve,
  // so New must fail to connect.
  o.display = ":1" + std::to_string(server.number() + 7000);
  EXPECT_FALSE(New(o).has_value());
}

// Authority files come from the user's side: entries for other displays, other protocols and a
// truncated tail must neither crash nor pass for the right cookie.
TEST(Screen, AuthorityFileIsReadWithCare) {
  // -noreset keeps the server accepting connections between the cases below, each of which
  // connects and leaves again.
  rc::testing::XServer server({.width = 320, .height = 200, .extra_args = {"-noreset"}});
  std::ifstream in(server.auth_file(), std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(good.size(), 20u);
  // Builds one authority record: a big-endian 16-bit family, then address, display number,
  // protocol name and cookie data, each preceded by its big-endian 16-bit length.
  auto record = [](std::uint16_t family, const std::string& addr, const std::string& number, const std::string& name,
                   const std::string& data) {
    std::string r;
    auto field = [&](const std::string& f) {
      r += static_cast<char>(f.size() >> 8);
      r += static_cast<char>(f.size() & 0xff);
      r += f;
    };
    r += static_cast<char>(family >> 8);
    r += static_cast<char>(family & 0xff);
    field(addr);
    field(number);
    field(name);
    field(data);
    return r;
  };
  // Entries for another display number and another protocol, with cookies of a plausible size,
  // that the reader has to skip over.
  const std::string other_display = record(256, "host", "9999", "MIT-MAGIC-COOKIE-1", std::string(16, 'x'));
  const std::string other_protocol = record(65535, "", "", "XDM-AUTHORIZATION-1", std::string(16, 'y'));
  struct Case {
    const char* name;
    std::string bytes;
    bool connects;
  };
  const Case cases[] = {
      {"right cookie after others", other_display + other_protocol + good, true},
      {"only other displays", other_display + other_protocol, false},
      {"truncated", good.substr(0, good.size() - 5), false},
      {"empty", "", false},
      {"length beyond the end", std::string("\x01\x00\xff\xff", 4), false},
  };
  rc::testing::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.path() / "auth";
    // Each case rewrites the file with trunc, so a shorter case never keeps the previous case's
    // tail.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    Options o = TestOptions(server);
    o.xauthority = path.string();
    EXPECT_EQ(New(o).has_value(), c.connects) << c.name;
  }
}

TEST(Screen, ImagesOutliveTheScreen) {
  rc::testing::XServer server({.width = 320, .height = 200});
  XTestClient client(server);
  client.Fill({{0, 0}, {320, 200}}, TestPattern);
  image::ImagePtr kept;
  {
    auto s = New(TestOptions(server));
    ASSERT_TRUE(s.has_value());
    // The image is kept past Close and past the Screen's destruction. It owns its segment or
    // GetImage reply, so the pattern must still be readable afterwards.
    kept = *(*s)->Capture(0);
    (*s)->Close();
  }
  EXPECT_TRUE(ShowsPattern(*kept, client));
}

// Every re-creation opens two X connections (the Screen's and the root-resize watcher's); the
// server allows 64 clients, so anything left behind soon makes New fail. (-noreset: a server
// whose last client leaves resets itself and refuses connections meanwhile.)
TEST(Screen, ManyRecreationsReleaseConnectionsAndSegments) {
  rc::testing::XServer server({.width = 320, .height = 200, .extra_args = {"-noreset", "-maxclients", "64"}});
  auto rects = std::make_shared<queue::Channel<Rectangle>>(1);
  auto errors = std::make_shared<queue::Channel<std::string>>(1);
  std::stop_source ctx;
  // 300 rounds at two connections each would soon pass the 64-client limit if any round left a
  // connection open.
  for (int i = 0; i < 300; ++i) {
    auto s = New(TestOptions(server));
    ASSERT_TRUE(s.has_value()) << "round " << i << ": " << s.error();
    (*s)->StartEventProcessing(rects, ctx.get_token(), errors);
    const auto captured = (*s)->Capture(0);
    ASSERT_TRUE(captured.has_value()) << "round " << i << ": " << captured.error();
    ASSERT_TRUE((*s)->Cursor().has_value()) << "round " << i;
    (*s)->Close();
  }
}

}  // namespace
}  // namespace rc::screen
