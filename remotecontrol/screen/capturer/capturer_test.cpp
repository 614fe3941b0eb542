#include "remotecontrol/screen/capturer/capturer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "remotecontrol/screen/x_test_client.hpp"
#include "remotecontrol/sys/queue/select.hpp"
#include "testing/x_dummy.hpp"
#include "testing/wait.hpp"
#include "testing/x_server.hpp"

namespace rc::capturer {
namespace {

using screen::testclient::TestOptions;
using screen::testclient::XTestClient;
using namespace std::chrono_literals;

using rc::testing::kPatience;

struct Harness {
  explicit Harness(screen::Options o, Timing t = {}) {
    loop = Start(status, rects, stop.get_token(), events.get_token(), std::move(o), t);
  }
  ~Harness() { stop.request_stop(); }

  FrameList NextList() {
    auto l = loop->Frames->recv(std::stop_token{}, queue::Clock::now() + kPatience);
    EXPECT_TRUE(l.has_value()) << "no frame list";
    return l.value_or(FrameList{});
  }
  // Takes lists until one satisfies `pred`; false when none did within the bound.
  template <class Pred>
  bool ListUntil(Pred pred, FrameList* out = nullptr) {
    const auto end = queue::Clock::now() + kPatience;
    while (queue::Clock::now() < end) {
      auto l = loop->Frames->recv(std::stop_token{}, end);
      if (!l) return false;
      if (pred(*l)) {
        if (out) *out = std::move(*l);
        return true;
      }
    }
    return false;
  }

  Chan<MonitorStatus> status = std::make_shared<queue::Channel<MonitorStatus>>(4);
  Chan<screen::Rectangle> rects = std::make_shared<queue::Channel<screen::Rectangle>>(1);
  std::stop_source stop, events;
  std::unique_ptr<CaptureLoop> loop;
};

std::set<int> Ids(const FrameList& l) {
  std::set<int> ids;
  for (const auto& f : l) ids.insert(f.MonitorID);
  return ids;
}

TEST(CaptureLoop, ChangedTileComesAsACrop) {
  rc::testing::XServer server({.width = 640, .height = 480, .extra_args = {"-noreset"}});
  XTestClient client(server);
  Harness h(TestOptions(server));
  auto s = h.loop->Screens->recv(std::stop_token{}, queue::Clock::now() + kPatience);
  ASSERT_TRUE(s.has_value());
  FrameList first = h.NextList();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Image->Bounds(), (screen::Rectangle{{0, 0}, {640, 480}}));
  EXPECT_EQ(first[0].ScaleFactor, 1);
  EXPECT_EQ(first[0].IsActive, kCaptured);

  client.Fill({{100, 40}, {110, 50}}, [](int, int) { return 0x123456u; });
  FrameList changed;
  ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.size() == 1 && !l[0].Diff.empty(); }, &changed));
  ASSERT_EQ(changed[0].Diff.size(), 1u);
  const auto& crop = *changed[0].Diff[0];
  EXPECT_EQ(crop.Bounds(), (screen::Rectangle{{96, 32}, {128, 64}}));
  EXPECT_EQ(std::get<image::bgra>(crop.At(105, 45)), (image::bgra{0x56, 0x34, 0x12, 0}));
  EXPECT_EQ(std::get<image::bgra>(changed[0].Image->At(105, 45)), (image::bgra{0x56, 0x34, 0x12, 0}));
  // Once taken in, the change is no longer a difference.
  ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.size() == 1 && l[0].Diff.empty(); }));
}

TEST(CaptureLoop, MonitorWithoutDrawingIsHandedOnWithoutACapture) {
  rc::testing::DummyXorg xorg;
  ASSERT_TRUE(xorg.SetOutputs({{0, 640, 480, 0, 0}, {1, 640, 480, 640, 0}}));
  XTestClient client(xorg.server());
  Harness h(TestOptions(xorg.server()));
  FrameList first = h.NextList();
  ASSERT_EQ(first.size(), 2u);
  // Drawing on the second monitor only: the first is passed on as it was, the second is new.
  FrameList drawn;
  ASSERT_TRUE(h.ListUntil(
      [&](const FrameList& l) {
        client.Fill({{700, 40}, {760, 90}}, [](int x, int) { return 0x101010u * static_cast<unsigned>(x % 7); });
        return l.size() == 2 && !l[1].Diff.empty();
      },
      &drawn));
  EXPECT_EQ(drawn[0].Image, first[0].Image) << "the same image, not a new capture";
  EXPECT_TRUE(drawn[0].Diff.empty());
  EXPECT_NE(drawn[1].Image, first[1].Image);
  EXPECT_EQ(drawn[1].Diff[0]->Bounds().Min.X, 32) << "in the monitor's own pixels";
}

// Checks of undrawn monitors, whole or band by band, that find nothing new hand on the kept
// image; a change then comes through and is kept in turn.
TEST(CaptureLoop, UndrawnChecksWithoutChangesHandOnTheKeptImage) {
  rc::testing::XServer server({.width = 320, .height = 200, .extra_args = {"-noreset"}});
  XTestClient client(server);
  client.Fill({{0, 0}, {320, 200}}, screen::testclient::TestPattern);
  for (const int bands : {1, 4}) {
    SCOPED_TRACE(bands);
    Timing timing;
    timing.recapture_undrawn = 0ms;  // every cycle checks
    timing.recapture_bands = bands;
    Harness h(TestOptions(server), timing);
    const FrameList first = h.NextList();
    ASSERT_EQ(first.size(), 1u);
    for (int i = 0; i < 6; ++i) {
      const FrameList unchanged = h.NextList();
      ASSERT_EQ(unchanged.size(), 1u);
      EXPECT_EQ(unchanged[0].Image, first[0].Image) << "nothing changed: the kept image, not the new capture";
      EXPECT_TRUE(unchanged[0].Diff.empty());
    }
    const std::uint32_t colour = bands == 1 ? 0x00ff00u : 0xff0000u;
    const auto painted = [colour](int x, int y) {
      return x >= 10 && x < 20 && y >= 10 && y < 20 ? colour : screen::testclient::TestPattern(x, y);
    };
    client.Fill({{10, 10}, {20, 20}}, painted);
    FrameList changed;
    ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.size() == 1 && !l[0].Diff.empty(); }, &changed));
    EXPECT_NE(changed[0].Image, first[0].Image);
    FrameList after;
    ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.size() == 1 && l[0].Diff.empty(); }, &after));
    EXPECT_TRUE(screen::testclient::ShowsPattern(*after[0].Image, client, {}, painted));
    client.Fill({{10, 10}, {20, 20}}, screen::testclient::TestPattern);
  }
}

TEST(CaptureLoop, DrawnAreasCapturedAloneAddUpToTheWholeScreen) {
  rc::testing::XServer server({.width = 320, .height = 200, .extra_args = {"-noreset"}});
  XTestClient client(server);
  client.Fill({{0, 0}, {320, 200}}, screen::testclient::TestPattern);
  Harness h(TestOptions(server));
  ASSERT_EQ(h.NextList().size(), 1u);
  // Small areas are painted over and then painted back, each seen as a change on its own.
  const screen::Rectangle areas[] = {{{5, 5}, {40, 30}}, {{250, 150}, {320, 200}}, {{100, 60}, {101, 61}}, {{31, 31}, {65, 65}}};
  FrameList last;
  for (const auto& area : areas) {
    client.Fill(area, [](int, int) { return 0x00ff00u; });
    ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.size() == 1 && !l[0].Diff.empty(); }));
    client.Fill(area, screen::testclient::TestPattern);
    ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.size() == 1 && !l[0].Diff.empty(); }, &last));
  }
  EXPECT_TRUE(screen::testclient::ShowsPattern(*last[0].Image, client)) << "the kept picture is the screen";
}

TEST(CaptureLoop, DrawingThatNeverPausesKeepsComingThrough) {
  rc::testing::XServer server({.width = 320, .height = 200, .extra_args = {"-noreset"}});
  XTestClient client(server);
  Timing timing;
  timing.recapture_undrawn = 1h;  // only drawing reports lead to captures
  Harness h(TestOptions(server), timing);
  ASSERT_EQ(h.NextList().size(), 1u);
  // Drawing goes on while the capture clears what it has seen, as with a video: later drawing
  // inside an area already reported brings no new report, so that area must stay in view.
  std::jthread drawer([&client](std::stop_token st) {
    for (std::uint32_t colour = 1; !st.stop_requested(); ++colour) {
      client.Fill({{40, 40}, {120, 100}}, [colour](int, int) { return (colour * 0x010203u) & 0xffffffu; });
    }
  });
  int changed = 0;
  EXPECT_TRUE(h.ListUntil([&](const FrameList& l) { return l.size() == 1 && !l[0].Diff.empty() && ++changed == 300; }))
      << "only " << changed << " changed lists";
}

TEST(CaptureLoop, PausedMonitorIsSkippedUntilResumed) {
  rc::testing::XServer server({.width = 320, .height = 200, .extra_args = {"-noreset"}});
  Harness h(TestOptions(server));
  ASSERT_EQ(h.NextList().size(), 1u);
  h.status->send({0, 2, false}, std::stop_token{});
  ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.empty(); }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.NextList().empty());  // offered every cycle, empty
  h.status->send({7, 1, false}, std::stop_token{});  // unknown monitor: ignored
  h.status->send({0, 1, false}, std::stop_token{});
  ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.size() == 1; }));
}

TEST(CaptureLoop, MainMonitorAndThumbnails) {
  rc::testing::DummyXorg xorg;
  ASSERT_TRUE(xorg.SetOutputs({{0, 800, 600, 0, 0}, {1, 640, 480, 800, 0}, {2, 640, 480, 1440, 0}}));
  Harness h(TestOptions(xorg.server()), Timing{std::chrono::milliseconds(50)});
  ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return Ids(l) == std::set<int>{0, 1, 2}; }));
  h.status->send({0, 4, false}, std::stop_token{});
  // After the switch, lists hold monitor 0 alone, or all three in thumbnail cycles.
  ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return Ids(l) == std::set<int>{0}; }));
  FrameList thumbs;
  ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.size() == 3; }, &thumbs));
  for (const auto& f : thumbs) {
    EXPECT_EQ(f.IsThumbnail, f.MonitorID != 0) << f.MonitorID;
    EXPECT_EQ(f.ScaleFactor, f.MonitorID != 0 ? 4 : 1) << f.MonitorID;
  }
  for (int i = 0; i < 5; ++i) {
    const auto ids = Ids(h.NextList());
    EXPECT_TRUE(ids == std::set<int>{0} || ids == (std::set<int>{0, 1, 2}));
  }
  // Status 3 takes monitor 1 out of the thumbnails: captured every cycle again, scale stays 4.
  h.status->send({1, 3, false}, std::stop_token{});
  FrameList back;
  ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return Ids(l) == std::set<int>{0, 1}; }, &back));
  EXPECT_EQ(back[1].ScaleFactor, 4);
  EXPECT_FALSE(back[1].IsThumbnail);
}

TEST(CaptureLoop, StopWhileWaitingForTheWriter) {
  rc::testing::XServer server({.width = 320, .height = 200, .extra_args = {"-noreset"}});
  Harness h(TestOptions(server));
  auto s = h.loop->Screens->recv(std::stop_token{}, queue::Clock::now() + kPatience);
  ASSERT_TRUE(s.has_value());
  // Nobody takes the lists: the task fills the queue and waits; the stop ends that wait.
  ASSERT_TRUE(rc::testing::WaitUntil([&] { return h.loop->Frames->size() > 0; }));
  h.stop.request_stop();
  h.loop->Wait();
  EXPECT_EQ(h.loop->Errors->size(), 0u);
}

TEST(CaptureLoop, NoDisplay) {
  rc::testing::XServer server({.width = 320, .height = 200});
  auto o = TestOptions(server);
  o.xauthority = "/nonexistent";
  Harness h(o);
  auto e = h.loop->Errors->recv(std::stop_token{}, queue::Clock::now() + kPatience);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, kNoScreen);
  h.loop->Wait();
  EXPECT_EQ(h.loop->Screens->size(), 0u);
}

// A resolution change: RandR reports it, the loop makes a new Screen and the frames of its
// monitors restart with scale 10. Then a monitor switched off: its frame goes with it and the
// loop carries on with the monitor that is left.
TEST(CaptureLoop, ScreenChangesRecreateAndDropVanishedMonitors) {
  rc::testing::DummyXorg xorg;
  ASSERT_TRUE(xorg.SetOutputs({{0, 800, 600, 0, 0}, {1, 640, 480, 800, 0}}));
  auto o = TestOptions(xorg.server());
  o.root_resize_delay = std::chrono::milliseconds(60000);  // only the capture path reports here
  Harness h(o);
  ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.size() == 2; }));
  auto first = h.loop->Screens->try_recv();
  ASSERT_TRUE(first.has_value());

  struct Seen {
    std::optional<screen::ScreenPtr> screen;
    std::optional<std::string> error;
    FrameList list;
  };
  // Takes lists until a new Screen (and, with want_error, an error) came.
  auto until = [&](bool want_error) {
    Seen seen;
    const auto end = queue::Clock::now() + kPatience;
    while ((!seen.screen || (want_error && !seen.error) || (!want_error && seen.list.empty())) &&
           queue::Clock::now() < end) {
      queue::Select sel;
      sel.on(*h.loop->Screens, [&](screen::ScreenPtr s) { seen.screen = s; });
      sel.on(*h.loop->Errors, [&](std::string e) { seen.error = e; });
      sel.on(*h.loop->Frames, [&](FrameList l) {
        if (seen.screen && !l.empty()) seen.list = std::move(l);
      });
      sel.wait(std::stop_token{}, end);
    }
    return seen;
  };

  ASSERT_TRUE(xorg.SetOutputs({{0, 1024, 768, 0, 0}, {1, 640, 480, 1024, 0}}));
  Seen changed = until(false);
  ASSERT_TRUE(changed.screen.has_value());
  EXPECT_NE(*changed.screen, *first);
  EXPECT_EQ((*changed.screen)->Monitors()[0].Resolution, (screen::Rectangle{{0, 0}, {1024, 768}}));
  EXPECT_FALSE(changed.error.has_value());
  ASSERT_EQ(changed.list.size(), 2u);
  for (const auto& f : changed.list) EXPECT_EQ(f.ScaleFactor, 10);
  EXPECT_EQ(changed.list[0].Image->Bounds().Dx(), 1024);

  ASSERT_TRUE(xorg.Xrandr({"--output", "DUMMY1", "--off"}));
  Seen gone = until(false);
  ASSERT_TRUE(gone.screen.has_value());
  EXPECT_EQ((*gone.screen)->Monitors().size(), 1u);
  EXPECT_FALSE(gone.error.has_value()) << *gone.error;
  EXPECT_EQ(Ids(gone.list), std::set<int>{0});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Ids(h.NextList()), std::set<int>{0});
  EXPECT_EQ(h.loop->Errors->size(), 0u) << "the task goes on";
}

// Drawing reported while a monitor is skipped (paused, or a thumbnail between thumbnail cycles)
// is on the monitor's next frame, even when only drawing reports lead to captures.
TEST(CaptureLoop, DrawingOnASkippedMonitorIsThereWhenItComesBack) {
  struct Case {
    const char* name;
    MonitorStatus skip;
    std::optional<MonitorStatus> back;  // none: the monitor comes back in its thumbnail cycle
    std::uint32_t colour;
  };
  const Case cases[] = {
      {"paused", {1, 2, false}, MonitorStatus{1, 1, false}, 0x3355aau},
      {"thumbnail", {0, 4, false}, std::nullopt, 0xaa5533u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rc::testing::DummyXorg xorg;
    ASSERT_TRUE(xorg.SetOutputs({{0, 640, 480, 0, 0}, {1, 640, 480, 640, 0}}));
    XTestClient client(xorg.server());
    Timing timing;
    timing.recapture_undrawn = 1h;
    timing.thumbnail_interval = 2s;
    Harness h(TestOptions(xorg.server()), timing);
    ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return l.size() == 2; }));
    h.status->send(c.skip, std::stop_token{});
    ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return Ids(l) == std::set<int>{0}; }));
    client.Fill({{700, 40}, {760, 90}}, [&](int, int) { return c.colour; });
    // A few cycles take the report in while monitor 1 is left out.
    for (int i = 0; i < 3; ++i) h.NextList();
    if (c.back) h.status->send(*c.back, std::stop_token{});
    FrameList back;
    ASSERT_TRUE(h.ListUntil([](const FrameList& l) { return Ids(l).contains(1); }, &back));
    for (const auto& f : back) {
      if (f.MonitorID != 1) continue;
      EXPECT_EQ(std::get<image::bgra>(f.Image->At(80, 60)),
                (image::bgra{static_cast<std::uint8_t>(c.colour), static_cast<std::uint8_t>(c.colour >> 8),
                             static_cast<std::uint8_t>(c.colour >> 16), 0}));
      EXPECT_FALSE(f.Diff.empty());
    }
  }
}

TEST(ApplyStatus, Codes) {
  std::map<screen::MonitorID, Frame> frames;
  for (int i = 0; i < 3; ++i) frames[i] = Frame{i, nullptr, {}, kCaptured, false, 1};
  ApplyStatus(frames, {1, 2, false});
  EXPECT_EQ(frames[1].IsActive, kPaused);
  ApplyStatus(frames, {1, 3, true});
  EXPECT_TRUE(frames[1].IsThumbnail);
  EXPECT_EQ(frames[1].IsActive, kPaused);
  EXPECT_EQ(frames[1].ScaleFactor, 4);
  ApplyStatus(frames, {1, 3, false});
  EXPECT_FALSE(frames[1].IsThumbnail);
  EXPECT_EQ(frames[1].IsActive, kCaptured);
  EXPECT_EQ(frames[1].ScaleFactor, 4);
  ApplyStatus(frames, {2, 9, false});
  EXPECT_EQ(frames[2].IsActive, kCaptured);
  ApplyStatus(frames, {5, 2, false});
  EXPECT_EQ(frames.size(), 3u);
  ApplyStatus(frames, {2, 4, false});
  EXPECT_FALSE(frames[2].IsThumbnail);
  EXPECT_TRUE(frames[0].IsThumbnail && frames[1].IsThumbnail);
  EXPECT_EQ(frames[0].ScaleFactor, 4);
}

}  // namespace
}  // namespace rc::capturer
