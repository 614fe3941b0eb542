#include <gtest/gtest.h>

#include "remotecontrol/screen/x_screen.hpp"
#include "remotecontrol/screen/x_test_client.hpp"
#include "testing/wait.hpp"
#include "testing/x_dummy.hpp"

namespace rc::screen {
namespace {

using testclient::ShowsPattern;
using testclient::TestOptions;
using testclient::TestPattern;
using testclient::XTestClient;

// DUMMY1 (listed second by RandR) is put left of DUMMY0; the other fourteen outputs are connected
// but have no CRTC.
struct TwoMonitors : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(xorg.SetOutputs({{0, 1280, 1024, 1024, 0}, {1, 1024, 768, 0, 0}}));
  }
  rc::testing::DummyXorg xorg;
};

TEST_F(TwoMonitors, ListedByLeftEdgeAndCapturedEach) {
  XTestClient client(xorg.server());
  client.Fill({{0, 0}, {2304, 1024}}, TestPattern);
  for (bool shm : {true, false}) {
    auto s = New(TestOptions(xorg.server(), shm));
    ASSERT_TRUE(s.has_value()) << s.error();
    const auto m = (*s)->Monitors();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].Resolution, (Rectangle{{0, 0}, {1024, 768}}));
    EXPECT_EQ(m[1].Resolution, (Rectangle{{1024, 0}, {2304, 1024}}));
    EXPECT_TRUE(m[0].IsLive && m[1].IsLive);
    EXPECT_FALSE(m[0].IsShared || m[0].IsMonitored);
    for (MonitorID id : {0, 1}) {
      auto img = (*s)->Capture(id);
      ASSERT_TRUE(img.has_value()) << img.error();
      EXPECT_EQ((*img)->Bounds(), (Rectangle{{0, 0}, {m[id].Resolution.Dx(), m[id].Resolution.Dy()}}));
      EXPECT_TRUE(ShowsPattern(**img, client, m[id].Resolution.Min)) << "monitor " << id << " shm " << shm;
    }
    EXPECT_FALSE((*s)->Capture(2).has_value());
    (*s)->Close();
  }
}

TEST_F(TwoMonitors, ResolutionChangeIsReportedTwice) {
  auto s = New(TestOptions(xorg.server()));
  ASSERT_TRUE(s.has_value());
  auto rects = std::make_shared<queue::Channel<Rectangle>>(1);
  auto errors = std::make_shared<queue::Channel<std::string>>(1);
  std::stop_source ctx;
  (*s)->StartEventProcessing(rects, ctx.get_token(), errors);
  // The tasks select their events as they start; change modes until both reports came.
  std::optional<Event> ev;
  std::optional<std::string> err;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool big = false;
  while ((!ev || !err) && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(xorg.SetOutputs({{0, big ? 1280 : 1024, big ? 1024 : 768, 1024, 0}, {1, 1024, 768, 0, 0}}));
    big = !big;
    if (!ev) ev = (*s)->Events().recv_for(std::stop_token{}, std::chrono::milliseconds(200));
    if (!err) err = errors->recv_for(std::stop_token{}, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev, kScreenChanged);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, kCaptureFailed);
  (*s)->Close();
  auto again = New(TestOptions(xorg.server()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Monitors().size(), 2u);
}

// The layout changes after the Screen was made and before its event tasks start (the capture is
// busy meanwhile): the resize brought no event to them, and the error comes all the same.
TEST_F(TwoMonitors, AResizeBeforeTheEventTasksStartIsReported) {
  auto s = New(TestOptions(xorg.server()));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(xorg.SetOutputs({{0, 1024, 768, 1024, 0}, {1, 1024, 768, 0, 0}}));
  auto rects = std::make_shared<queue::Channel<Rectangle>>(1);
  auto errors = std::make_shared<queue::Channel<std::string>>(1);
  std::stop_source ctx;
  (*s)->StartEventProcessing(rects, ctx.get_token(), errors);
  const auto err = errors->recv_for(std::stop_token{}, rc::testing::kPatience);
  ASSERT_TRUE(err.has_value()) << "the resize before the tasks started was not reported";
  EXPECT_EQ(*err, kCaptureFailed);
  (*s)->Close();
}

// The root shrinks under a Screen made before: the monitor that is gone lies outside the root,
// the server refuses to capture it, and the capture fails instead of handing back what the
// shared-memory segment held from before.
TEST_F(TwoMonitors, RefusedCaptureIsAnErrorNotStaleContent) {
  XTestClient client(xorg.server());
  client.Fill({{0, 0}, {2304, 1024}}, TestPattern);
  auto s = New(TestOptions(xorg.server()));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(static_cast<XScreen&>(**s).UsesShm());
  ASSERT_TRUE((*s)->Capture(1).has_value());
  ASSERT_TRUE(xorg.Xrandr({"--output", "DUMMY0", "--off"}));
  auto img = (*s)->Capture(1);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error(), kCaptureFailed);
  EXPECT_TRUE((*s)->Capture(0).has_value());
  (*s)->Close();
}

}  // namespace
}  // namespace rc::screen
