#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "remotecontrol/screen/x_screen.hpp"
#include "remotecontrol/screen/x_test_client.hpp"
#include "testing/wait.hpp"
#include "testing/x_server.hpp"

namespace rc::screen {
namespace {

using testclient::TestOptions;
using testclient::XTestClient;
using namespace std::chrono_literals;
using testing::WaitUntil;

TEST(CursorShape, NamesMapToCodes) {
  const std::pair<const char*, int> cases[] = {
      {"left_ptr", 1}, {"xterm", 5},     {"col-resize", 13}, {"copy", 1},  {"", 1},
      {"watch", 2},    {"hand2", 3},     {"crosshair", 6},   {"fleur", 8}, {"centre_ptr", 7},
      {"028006030e0e7ebffc7f7070c0600140", 12}, {"c7088f0f3e6c8088236ef8e1e3e70000", 10},
      {"fcf1c3c7cd4491d801f1e1c78f100000", 11}, {"based_arrow_up", 13}, {"Xterm", 1}};
  for (auto [name, code] : cases) EXPECT_EQ(CursorShapeCode(name), code) << name;
}

TEST(WindowWatcher, RectangleAndThreshold) {
  // The window's area on the root window, so a move alone is never taken for a resize.
  EXPECT_EQ(WindowRectangle({1, 10, 20, 800, 600}), (Rectangle{{10, 20}, {810, 620}}));
  EXPECT_EQ(WindowRectangle({1, -50, 20, 800, 600}), (Rectangle{{-50, 20}, {750, 620}}));
  EXPECT_FALSE(ResizedEnough(WindowRectangle({1, 0, 0, 800, 600}), WindowRectangle({1, 900, 700, 800, 600})));
  struct Case {
    Rectangle before, after;
    bool report;
  };
  const Case cases[] = {
      {image::Rect(0, 0, 800, 600), image::Rect(0, 0, 1920, 1080), true},
      {image::Rect(0, 0, 800, 600), image::Rect(0, 0, 1100, 900), false},  // exactly 300
      {image::Rect(0, 0, 800, 600), image::Rect(0, 0, 1101, 600), true},
      {image::Rect(0, 0, 800, 600), image::Rect(0, 0, 800, 299), true},
      {image::Rect(0, 0, 800, 600), image::Rect(0, 0, 500, 300), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ResizedEnough(c.before, c.after), c.report) << log_text(c.after);
}

struct EventFixture : ::testing::Test {
  rc::testing::XServer server{{.width = 1920, .height = 1080, .extra_args = {"-noreset"}}};
  XTestClient client{server};
  Chan<Rectangle> rects = std::make_shared<queue::Channel<Rectangle>>(1);
  Chan<std::string> errors = std::make_shared<queue::Channel<std::string>>(1);
  std::stop_source ctx;
};

TEST_F(EventFixture, PointerPositionInRootCoordinates) {
  auto s = New(TestOptions(server));
  ASSERT_TRUE(s.has_value());
  client.MovePointer(1500, 20);
  auto c = (*s)->Cursor();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->Position, (Point{1500, 20}));
  EXPECT_EQ(c->Shape, 1);
}

// A server that stops answering costs a pointer query the cursor limit, not a hang; once it
// answers again the late reply is not taken for the next query's.
TEST_F(EventFixture, PointerQueryGivesUpOnASilentServerAndRecovers) {
  auto o = TestOptions(server);
  o.cursor_limit = 200ms;
  auto s = New(o);
  ASSERT_TRUE(s.has_value());
  client.MovePointer(10, 20);
  // The short limit is for the silent server; a busy machine may miss it with a live one too, so
  // the queries that must be answered are asked again until they are.
  ASSERT_TRUE(WaitUntil([&] { return (*s)->Cursor().has_value(); }));
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  auto silent = (*s)->Cursor();
  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), kCursorFailed);
  client.MovePointer(300, 400);
  auto back = (*s)->Cursor();
  WaitUntil([&] { return back.has_value() || (back = (*s)->Cursor()).has_value(); });
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->Position, (Point{300, 400}));
}

TEST_F(EventFixture, NamedCursorsThroughXfixes) {
  auto s = New(TestOptions(server));
  ASSERT_TRUE(s.has_value());
  (*s)->StartEventProcessing(rects, ctx.get_token(), errors);
  // Each name differs in code from the one before, so every step is a visible change. The
  // cursor is set again until seen: the reader selects cursor events only once it runs.
  const std::pair<const char*, int> steps[] = {{"xterm", 5}, {"copy", 1}, {"col-resize", 13}, {"left_ptr", 1}, {"hand2", 3}};
  for (auto [name, code] : steps) {
    EXPECT_TRUE(WaitUntil([&] {
      client.SetRootCursor(name);
      auto c = (*s)->Cursor();
      return c.has_value() && c->Shape == code;
    })) << name;
  }
  (*s)->Close();
}

TEST_F(EventFixture, LargeWindowResizeIsReported) {
  auto s = New(TestOptions(server));
  ASSERT_TRUE(s.has_value());
  (*s)->StartEventProcessing(rects, ctx.get_token(), errors);
  const xcb_window_t w = client.CreateWindow({{0, 0}, {800, 600}});
  // The watcher looks at one configure event per tick and drops the rest, so keep resizing
  // between the two sizes until one change has been seen against the other.
  std::optional<Rectangle> got;
  bool big = true;
  EXPECT_TRUE(WaitUntil([&] {
    client.Configure(w, 0, 0, big ? 1920 : 800, big ? 1080 : 600);
    big = !big;
    got = rects->try_recv();
    return got.has_value();
  }));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == image::Rect(0, 0, 1920, 1080) || *got == image::Rect(0, 0, 800, 600)) << log_text(*got);
  (*s)->Close();
}

TEST(Events, WithoutXfixesThePositionStillComesWithShapeOne) {
  rc::testing::XServer server({.width = 640, .height = 480, .extra_args = {"-extension", "XFIXES"}});
  auto s = New(TestOptions(server));
  ASSERT_TRUE(s.has_value());
  auto rects = std::make_shared<queue::Channel<Rectangle>>(1);
  auto errors = std::make_shared<queue::Channel<std::string>>(1);
  std::stop_source ctx;
  (*s)->StartEventProcessing(rects, ctx.get_token(), errors);
  XTestClient client(server);
  client.MovePointer(100, 200);
  auto c = (*s)->Cursor();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->Position, (Point{100, 200}));
  EXPECT_EQ(c->Shape, 1);
  ctx.request_stop();  // the event context ends the tasks; Close then has nothing left to wait for
  (*s)->Close();
}

}  // namespace
}  // namespace rc::screen
