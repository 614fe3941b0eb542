// Screen sharing end to end: a real X server, the agent, and a viewer behind the stand-in gateway.

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <sys/stat.h>

#include "internal/commonutils/display/display_env.hpp"
#include "remotecontrol/log_tags.hpp"
#include "remotecontrol/screen/x_test_client.hpp"
#include "remotecontrol/session_fixture.hpp"
#include "testing/fake_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_bus_environment.hpp"
#include "testing/stand_in_ui.hpp"
#include "testing/x_dummy.hpp"

namespace rc::agent {
namespace {

using screen::testclient::XTestClient;

const image::Rectangle kWholeScreen = image::Rect(0, 0, 1920, 1080);

// One screen-images frame as the viewer sees it.
struct ImageFrame {
  std::int64_t time = 0;
  int monitor = 0;  // counted from 1
  std::vector<image::Rectangle> records;
};

std::optional<ImageFrame> ReadImageFrame(const testing::ReceivedMessage& m) {
  if (m.text || !m.payload.starts_with("QB ")) return std::nullopt;
  ImageFrame f;
  std::size_t length = 0, again = 0;
  if (std::sscanf(m.payload.c_str(), "QB %zu S IB %" SCNd64 " 1 1 0 %zu 1 %d", &length, &f.time, &again, &f.monitor) != 4) {
    return std::nullopt;
  }
  for (std::size_t at = 0; (at = m.payload.find("NIMAGEDATA LENGTH ", at)) != std::string::npos; ++at) {
    std::size_t size = 0;
    image::Rectangle r;
    std::sscanf(m.payload.c_str() + at, "NIMAGEDATA LENGTH %zu %d %d %d %d", &size, &r.Min.X, &r.Min.Y, &r.Max.X, &r.Max.Y);
    f.records.push_back(r);
  }
  return f;
}

// A session on its own X server with a viewer that the test drives.
class ScreenShare : public Session {
 public:
  // The display lives in the fixture, so the agent stops before its display goes away.
  const testing::XServer& Xvfb() {
    xvfb = std::make_unique<testing::XServer>();
    Use(*xvfb);
    return *xvfb;
  }
  testing::DummyXorg& Xorg() {
    xorg = std::make_unique<testing::DummyXorg>();
    Use(xorg->server());
    return *xorg;
  }
  void Use(const testing::XServer& x) {
    commonutils::display::ProcessDisplayEnv().Set({x.display(), x.auth_file()});
    client = std::make_unique<XTestClient>(x);
  }

  void TearDown() override {
    StopScene();
    client.reset();
    if (agent) agent->RequestStop();
    if (run.joinable()) run.join();
    agent.reset();
  }

  std::vector<ImageFrame> Frames() {
    std::vector<ImageFrame> out;
    for (const auto& m : gateway->Received())
      if (auto f = ReadImageFrame(m)) out.push_back(*f);
    return out;
  }

  // Waits until at least `n` frames have arrived; returns all so far.
  std::vector<ImageFrame> WaitFrames(std::size_t n) {
    std::vector<ImageFrame> got;
    WaitUntil([&] { return (got = Frames()).size() >= n; });
    return got;
  }

  // Waits for a frame numbered 1 that is one full image of `whole`: a new writer's first picture.
  std::optional<ImageFrame> WaitFirstFrameOf(const image::Rectangle& whole) {
    std::optional<ImageFrame> first;
    WaitUntil([&] {
      for (const auto& f : Frames())
        if (f.time == 1 && f.records.size() == 1 && f.records[0] == whole) first = f;
      return first.has_value();
    });
    return first;
  }

  // Waits for the frame numbered `time`.
  std::optional<ImageFrame> WaitFrameNumbered(std::int64_t time, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& f : Frames())
        if (f.time == time) return f;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Waits for a current-monitor report among the messages from index `from` on and returns the
  // number its resolution line gives: that of the next frame, the full image the report announces.
  std::optional<std::int64_t> WaitAnnouncedFrame(std::size_t from, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto received = gateway->Received();
      bool current = false;
      for (std::size_t i = from; i < received.size(); ++i) {
        if (!received[i].text) continue;
        const std::string& line = received[i].payload;
        std::int64_t time = 0;
        if (line.starts_with("CUR_MONITOR ")) {
          current = true;
        } else if (current && std::sscanf(line.c_str(), "RES %*d %*d %" SCNd64, &time) == 1) {
          return time;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Waits until the writer has taken a pause and shows `status`, then until every frame it sent
  // before has arrived: the gateway's echo check is answered after them, as the connection sends
  // in order. A writer that has taken a pause sends nothing more, so these are all that come.
  std::vector<ImageFrame> WaitWriterPaused(int status) {
    EXPECT_TRUE(WaitUntil([&] { return agent->screenShare().screenSharingStatus.load() == status; }))
        << "the writer did not pause";
    const std::string echo = "PINGGW paused " + std::to_string(++echoes);
    gateway->SendText(echo);
    EXPECT_TRUE(WaitLine(echo + "\n"));
    return Frames();
  }

  bool WaitLine(const std::string& prefix, std::size_t count = 1) {
    return WaitUntil([&] { return Lines(*gateway, prefix).size() >= count; });
  }

  // Something changes on the desktop every few milliseconds, so every capture has a change.
  void StartScene(const image::Rectangle& area = image::Rect(10, 10, 90, 70)) {
    scene = std::jthread([this, area](std::stop_token st) {
      std::uint32_t colour = 0x102030;
      while (!st.stop_requested()) {
        colour = (colour * 1103515245u + 12345u) & 0xffffff;
        client->Fill(area, [colour](int, int) { return colour; });
        std::this_thread::sleep_for(15ms);
      }
    });
  }
  void StopScene() {
    if (scene.joinable()) {
      scene.request_stop();
      scene.join();
    }
  }

  void Ack(std::int64_t time) { gateway->SendText("IMAGETIME 1 " + std::to_string(time)); }

  // A UI-mode session on a gateway that grants it, as far as the local user's approval prompt.
  bool StartAwaitingApproval(testing::StandInUi& ui, AgentTiming timing = Fast()) {
    testing::GatewayOptions o;
    o.handshake_reply = kGranted;
    gateway = std::make_unique<testing::StandInGateway>(o);
    StartAgent(*gateway, std::move(timing), true);
    return gateway->WaitForSessions(1) && ui.WaitForMessage("dialogPrompt samecon").has_value();
  }

  std::unique_ptr<testing::XServer> xvfb;
  std::unique_ptr<testing::DummyXorg> xorg;
  std::unique_ptr<XTestClient> client;
  std::jthread scene;
  int echoes = 0;
};

TEST_F(ScreenShare, ArrivingViewerGetsTheSessionStateAndAFullFirstImage) {
  Xvfb();
  auto& gw = Granted();
  const std::size_t beforeViewer = gw.Received().size();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  auto frames = WaitFrames(1);
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].time, 1);
  EXPECT_EQ(frames[0].monitor, 1);
  ASSERT_EQ(frames[0].records.size(), 1u) << "the first image is the whole monitor";
  EXPECT_EQ(frames[0].records[0], kWholeScreen);

  // The state lines a new viewer is sent come before the monitor reports; only what arrived
  // after the viewer joined counts (the handshake sent lines of its own).
  std::vector<std::string> texts;
  const auto received = gw.Received();
  for (std::size_t i = beforeViewer; i < received.size(); ++i)
    if (received[i].text) texts.push_back(received[i].payload);
  auto at = [&](const std::string& prefix) {
    return std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }) -
           texts.begin();
  };
  const auto reports = at("NUMOFMONITORS");
  ASSERT_LT(reports, static_cast<std::ptrdiff_t>(texts.size())) << "no monitor report";
  for (const char* state : {"FWD SHARING_STATUS 1", "ATT SHARE START", "FWD IMAGE_QUALITY_DETAILS"}) {
    EXPECT_LT(at(state), reports) << state;
  }
  EXPECT_EQ(Lines(gw, "FWD IMAGE_QUALITY_DETAILS"), std::vector<std::string>{"FWD IMAGE_QUALITY_DETAILS 50_PERCENT\n"})
      << "reported once, with the quality at start";
  EXPECT_EQ(Lines(gw, "FWD SHOW_LIVE_MONITOR_VIEW").size(), 1u);
  EXPECT_GE(Lines(gw, "CUR_MONITOR").size(), 1u) << "no answer about live monitors: the main monitor only";
  EXPECT_FALSE(Lines(gw, "RES ").empty());
}

TEST_F(ScreenShare, WindowOfThreeThenForcedFullImageAfterTheWait) {
  Xvfb();
  auto& gw = Granted();
  StartScene();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  // Never acknowledged: frames 1 to 4, then nothing until the waiter gives up.
  auto frames = WaitFrames(4);
  ASSERT_EQ(frames.size(), 4u);
  // A window for a fifth frame, which must not come before the writer's wait for an
  // acknowledgement ends: a part of that wait.
  std::this_thread::sleep_for(Fast().writer.ackWait / 3);
  EXPECT_EQ(Frames().size(), 4u) << "the window holds new frames back";
  const std::size_t reportsBefore = Lines(gw, "NUMOFMONITORS").size();
  frames = WaitFrames(5);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[4].time, 5);
  ASSERT_EQ(frames[4].records.size(), 1u);
  EXPECT_EQ(frames[4].records[0], kWholeScreen) << "a full image after the wait";
  EXPECT_GT(Lines(gw, "NUMOFMONITORS").size(), reportsBefore) << "the monitor reports come first";

  // The acknowledgement of the last frame opens the window again.
  Ack(5);
  frames = WaitFrames(8);
  ASSERT_GE(frames.size(), 8u);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].time, static_cast<std::int64_t>(i) + 1);
  EXPECT_TRUE(frames[6].records.size() >= 1 && frames[6].records[0] != kWholeScreen)
      << "changed regions only";

  // Acknowledgements of frames never sent change nothing: frame numbers go on one by one, stay
  // in the range the viewer's acknowledgements are read in, and acknowledged frames keep flowing.
  std::size_t seen = Frames().size();
  for (const char* bogus : {"2147483647", "100", "-5"}) {
    gw.SendText(std::string("IMAGETIME 1 ") + bogus);
    // A frame goes out before the next real acknowledgement (on a full window, the forced one).
    frames = WaitFrames(seen + 1);
    ASSERT_GT(frames.size(), seen);
    seen = frames.size();
    Ack(Frames().back().time);
    frames = WaitFrames(seen + 1);
    ASSERT_GT(frames.size(), seen) << "acknowledged frames keep coming after " << bogus;
    seen = frames.size();
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].time, static_cast<std::int64_t>(i) + 1) << "frame " << i;
  }

  // Numbers near the end of the 32-bit range (years of frames): they start again from 1 rather
  // than leave the range acknowledgements are read in, and frames keep flowing.
  auto& share = agent->screenShare();
  share.imgAck = INT32_MAX - 3;
  share.imgTime = INT32_MAX - 2;
  const std::size_t before = Frames().size();
  bool wrapped = false;
  for (int round = 0; round < 8 && !wrapped; ++round) {
    Ack(Frames().back().time);
    frames = WaitFrames(seen + 1);
    ASSERT_GT(frames.size(), seen) << "round " << round;
    seen = frames.size();
    wrapped = frames.back().time < 100 && frames.size() > before + 1;
  }
  EXPECT_TRUE(wrapped);
  for (std::size_t i = before; i < frames.size(); ++i) EXPECT_LE(frames[i].time, INT32_MAX) << "frame " << i;
  Ack(Frames().back().time);
  ASSERT_GT(WaitFrames(seen + 1).size(), seen) << "acknowledged after the wrap";
}

TEST_F(ScreenShare, LastViewerLeavingPausesAndAReturnResumesWithAFullImage) {
  Xvfb();
  auto& gw = Granted();
  StartScene();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  gw.SendText(Qs("v2", "VIEWER", "UP", "Tech Two"));
  ASSERT_GE(WaitFrames(2).size(), 2u);
  // One of two leaves, then says so twice: the other still watches.
  gw.SendText(Qs("v2", "VIEWER", "DOWN"));
  gw.SendText(Qs("v2", "VIEWER", "LOST"));
  gw.SendText(Qs("nobody", "VIEWER", "DOWN"));
  gw.SendText("PINGGW 1");
  ASSERT_TRUE(WaitLine("PINGGW"));
  EXPECT_EQ(agent->ViewerCount(), 1);
  for (std::int64_t t = 1; t <= 4; ++t) Ack(t);
  const std::size_t before = Frames().size();
  ASSERT_GT(WaitFrames(before + 1).size(), before) << "sharing goes on for the remaining viewer";

  gw.SendText(Qs("v1", "VIEWER", "DOWN"));
  gw.SendText("PINGGW 2");
  ASSERT_TRUE(WaitLine("PINGGW", 2));
  EXPECT_EQ(agent->ViewerCount(), 0);
  const auto paused = WaitWriterPaused(kSharingPaused);
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a frame, which must not come
  EXPECT_EQ(Frames().size(), paused.size()) << "no frames while nobody watches";

  Ack(paused.back().time);
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  auto frames = WaitFrames(paused.size() + 1);
  ASSERT_GT(frames.size(), paused.size());
  EXPECT_EQ(frames[paused.size()].records, std::vector<image::Rectangle>{kWholeScreen})
      << "a resume always sends the whole picture";

  // The single viewer suspends and resumes: again a full image.
  gw.SendText("FWD SUSPEND_SCREEN_SHARE");
  gw.SendText("PINGGW 3");
  ASSERT_TRUE(WaitLine("PINGGW", 3));
  Ack(WaitWriterPaused(kSharingPaused).back().time);
  const std::size_t suspended = Frames().size();
  gw.SendText("FWD RESUME_SCREEN_SHARE");
  frames = WaitFrames(suspended + 1);
  ASSERT_GT(frames.size(), suspended);
  EXPECT_EQ(frames[suspended].records, std::vector<image::Rectangle>{kWholeScreen});
}

TEST_F(ScreenShare, AViewerWhoLeavesAndReturnsAtOnceIsNeverLeftOnAFrozenPicture) {
  Xvfb();
  auto& gw = Granted();
  StartScene();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_GE(WaitFrames(1).size(), 1u);
  // Leave and return in one message: the return is handled before the writer takes the pause.
  for (int round = 0; round < 6; ++round) {
    gw.SendText(Qs("v1", "VIEWER", "DOWN") + "\n" + Qs("v1", "VIEWER", "UP"));
    gw.SendText("PINGGW " + std::to_string(round));
    ASSERT_TRUE(WaitLine("PINGGW", round + 1));
    Ack(Frames().back().time);
    const std::size_t seen = Frames().size();
    ASSERT_GT(WaitFrames(seen + 1).size(), seen) << "sharing goes on after round " << round;
  }

  // A reconnect where the gateway announces the viewer again right after the grant.
  gw.ScriptHandshakeReplies({});
  gw.OnMessage([&gw](const testing::ReceivedMessage& m) {
    if (m.session == 2 && m.text && m.payload.starts_with("INIT")) {
      gw.SendText(kGranted);
      gw.SendText(Qs("v1", "VIEWER", "UP"));
    }
  });
  gw.Drop();
  ASSERT_TRUE(gw.WaitForSessions(2));
  ASSERT_TRUE(gw.WaitForMatch([](const testing::ReceivedMessage& m) { return m.session == 2 && !m.text; }))
      << "frames reach the viewer on the new connection";
  for (int round = 0; round < 3; ++round) {
    Ack(Frames().back().time);
    const std::size_t seen = Frames().size();
    ASSERT_GT(WaitFrames(seen + 1).size(), seen) << "and keep coming, round " << round;
  }
}

TEST_F(ScreenShare, PointerReportsQualityAndViewerRequests) {
  Xvfb();
  auto& gw = Granted();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_GE(WaitFrames(1).size(), 1u);
  client->MovePointer(200, 150);
  EXPECT_TRUE(WaitLine("CUR 200 150 ")) << "the pointer relative to its monitor, with its shape";

  // Quality words: exact table words only.
  for (const char* line : {"FWD IMG_QUALITY v1 25_PERCENT", "FWD IMG_QUALITY v1 33_PERCENT",
                           "FWD IMG_QUALITY v1 25_percent", "FWD IMG_QUALITY v1 100_PERCENT"}) {
    gw.SendText(line);
  }
  gw.SendText("PINGGW q");
  ASSERT_TRUE(WaitLine("PINGGW"));
  EXPECT_EQ(Lines(gw, "FWD IMAGE_QUALITY_DETAILS"),
            (std::vector<std::string>{"FWD IMAGE_QUALITY_DETAILS 50_PERCENT\n", "FWD IMAGE_QUALITY_DETAILS 25_PERCENT\n",
                                      "FWD IMAGE_QUALITY_DETAILS 100_PERCENT\n"}));

  // A refresh and a new viewer resolution each bring the monitor reports, then a full image:
  // the frame the report numbers. Frames still on their way from before the request (the full
  // image of the sharing's start may come late on a loaded machine) are not its answer.
  for (const char* request : {"REFRESH", "FWD VIEWER_RES 800 600"}) {
    const std::size_t from = gw.Received().size();
    gw.SendText(request);
    const auto announced = WaitAnnouncedFrame(from);
    ASSERT_TRUE(announced) << request << ": no monitor report";
    const auto frame = WaitFrameNumbered(*announced);
    ASSERT_TRUE(frame) << request << ": no frame " << *announced;
    EXPECT_EQ(frame->records, std::vector<image::Rectangle>{kWholeScreen}) << request;
    Ack(*announced);
  }
}

TEST_F(ScreenShare, MonitorCommandsOnTwoMonitors) {
  ASSERT_TRUE(Xorg().SetOutputs({{0, 800, 600, 0, 0}, {1, 640, 480, 800, 0}}));
  auto& gw = Granted();
  // The viewer wants every monitor live before it joins.
  gw.SendText("FWD ENABLE_SECONDARY_MONITORS 1");
  StartScene(image::Rect(780, 10, 860, 60));  // across both monitors
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  auto frames = WaitFrames(2);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_NE(frames[0].monitor, frames[1].monitor) << "each monitor has its own frame";
  EXPECT_EQ(frames[1].time, frames[0].time + 1) << "and its own frame number";
  EXPECT_EQ(Lines(gw, "RES ").size() >= 2, true);

  // Out-of-range monitor numbers change nothing and answer nothing.
  const std::size_t refreshes = Lines(gw, "FWD MM_REFRESH_DETAILS").size();
  for (const char* line : {"LIVE_MONITOR 9 1", "LIVE_MONITOR 0 1", "FWD ADD_THUMBNAIL_MONITOR -3 1",
                           "FWD ADD_THUMBNAIL_MONITOR 2147483647 1", "SHARE_MONITOR 0", "SHARE_MONITOR -2147483648"}) {
    gw.SendText(line);
  }
  gw.SendText("PINGGW range");
  ASSERT_TRUE(WaitLine("PINGGW"));
  EXPECT_EQ(Lines(gw, "FWD MM_REFRESH_DETAILS").size(), refreshes);

  gw.SendText("LIVE_MONITOR 2 0");
  gw.SendText("NOTIFY_MONITOR 7 1");  // no such monitor: details are still sent
  gw.SendText("FWD GRID_VIEW");
  gw.SendText("FWD SHARE_ACTIVE_MONITOR x");  // not a number: not a monitor command
  gw.SendText("PINGGW grid");
  ASSERT_TRUE(WaitLine("PINGGW", 2));
  EXPECT_EQ(Lines(gw, "FWD MM_REFRESH_DETAILS").size(), refreshes + 2);
  EXPECT_EQ(Lines(gw, "FWD GRID_VIEW").size(), 1u);
  const auto monitors = agent->Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_FALSE(monitors[1].IsLive);
  EXPECT_TRUE(monitors[0].IsShared && monitors[1].IsShared) << "the grid shows both";

  // A window change on a watched monitor that is not on the main canvas is announced.
  gw.SendText("FWD ADD_THUMBNAIL_MONITOR 2 0");
  gw.SendText("NOTIFY_MONITOR 2 1");
  gw.SendText("PINGGW notify");
  ASSERT_TRUE(WaitLine("PINGGW", 3));
  const auto window = client->CreateWindow(image::Rect(830, 110, 930, 210));
  // The watcher takes one configure event per tick, so resize back and forth until one of the
  // changes has been measured against the other.
  bool big = true;
  for (int i = 0; i < 100 && Lines(gw, "FWD NOTIFY_MONITOR_CHANGE").empty(); ++i) {
    client->Configure(window, 830, 110, big ? 500 : 100, big ? 350 : 100);
    big = !big;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(WaitLine("FWD NOTIFY_MONITOR_CHANGE 2"));
  EXPECT_EQ(Lines(gw, "FWD NOTIFY_MONITOR_CHANGE").size(), 1u) << "the first monitor is on the main canvas";
}

// The image frames that arrived after the first text line beginning with `line`, in order.
std::vector<ImageFrame> FramesAfter(testing::StandInGateway& gw, const std::string& line) {
  std::vector<ImageFrame> out;
  bool seen = false;
  for (const auto& m : gw.Received()) {
    if (m.text && m.payload.starts_with(line)) seen = true;
    if (auto f = ReadImageFrame(m); f && seen) out.push_back(*f);
  }
  return out;
}

// With multi-monitor off, the viewer's choice of main monitor is the one monitor shared: the
// viewer is told, gets a full image of it, and no frame of the other follows.
TEST_F(ScreenShare, MainMonitorChoiceWithMultiMonitorOff) {
  testing::LogCapture log;
  ASSERT_TRUE(Xorg().SetOutputs({{0, 800, 600, 0, 0}, {1, 640, 480, 800, 0}}));
  auto& gw = Granted();
  StartScene(image::Rect(780, 10, 860, 60));  // across both monitors
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  auto frames = WaitFrames(1);
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].monitor, 1);
  // The viewer's arrival chose monitor 1 through the writer's one-place queue, and a choice made
  // while that one waits there is dropped: the writer takes it first.
  ASSERT_TRUE(WaitUntil([&] {
    return log.Has("RemoteControlAgent::startScreenWriter::LOOP::", "[ setting main monitor  0]");
  })) << log.Since();
  gw.SendText("SHARE_MONITOR 2");
  ASSERT_TRUE(WaitLine("CUR_MONITOR 2\n"));
  EXPECT_EQ(agent->screenShare().isMultiMonitorEnabled.load(), params::Status::Disabled) << "multi-monitor is off";
  const auto end = std::chrono::steady_clock::now() + testing::kPatience;
  std::vector<ImageFrame> after;
  while ((after = FramesAfter(gw, "CUR_MONITOR 2")).size() < 4 && std::chrono::steady_clock::now() < end) {
    const auto all = Frames();
    if (!all.empty()) Ack(all.back().time);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(after.size(), 4u);
  for (const auto& f : after) EXPECT_EQ(f.monitor, 2) << "frame " << f.time;
  ASSERT_EQ(after[0].records.size(), 1u) << "a full image of the chosen monitor first";
  EXPECT_EQ(after[0].records[0].Dx(), 640);
  EXPECT_EQ(after[0].records[0].Dy(), 480);
}

TEST_F(ScreenShare, ApprovalWaitStartsOneWriterForTwoViewers) {
  testing::LogCapture log;
  Xvfb();
  privatePipes = true;
  testing::GatewayOptions o;
  o.handshake_reply = kGranted;
  gateway = std::make_unique<testing::StandInGateway>(o);
  StartAgent(*gateway, Fast(), true);  // the local user has not approved yet
  ASSERT_TRUE(gateway->WaitForSessions(1));
  gateway->WaitForMessages(2);
  // The UI's pipe: names from the gateway never break its lines.
  ASSERT_EQ(::mkfifo((app.path() / "Status").c_str(), 0600), 0);
  std::vector<std::string> uiLines;
  std::jthread ui([&] {
    std::ifstream in(app.path() / "Status");
    for (std::string l; uiLines.size() < 4 && std::getline(in, l, '\r');) uiLines.push_back(l);
  });
  // Viewer commands wait for approval too, so the viewers come in through the gateway chain.
  gateway->SendText(Qs("v1", "VIEWER", "UP", "Eve\\r\\nexit now"));
  gateway->SendText(Qs("v2", "VIEWER", "UP", "Tech Two"));
  gateway->SendText("PINGGW 1");
  ASSERT_TRUE(WaitLine("PINGGW"));
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a frame, which must not come
  EXPECT_TRUE(Frames().empty()) << "nothing is shared before approval";

  // The local user's approval, as the UI's answer puts it.
  agent->screenShare().sharingStatus.try_send(true);
  ASSERT_GE(WaitFrames(1).size(), 1u);
  ui.join();
  ASSERT_GE(uiLines.size(), 2u);
  for (const auto& l : uiLines) EXPECT_EQ(l.find('\n', 1), std::string::npos) << l;
  std::string joined;
  for (const auto& l : uiLines) joined += l + "|";
  EXPECT_NE(joined.find("participantsAdd  v1"), std::string::npos) << "a name that is no URL text is left out: " << joined;
  const std::string text = log.Since();
  std::size_t waits = 0;
  for (std::size_t at = 0; (at = text.find(" image writer not running", at)) != std::string::npos; ++at) ++waits;
  EXPECT_EQ(waits, 1u) << "one approval wait for both viewers";
  std::size_t starts = 0;
  for (std::size_t at = 0; (at = text.find("[ Starting]", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 1u);
}

TEST_F(ScreenShare, RestartOnANewDisplayStartsANewWriterFromFrameOne) {
  Xvfb();
  auto& gw = Granted();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_GE(WaitFrames(1).size(), 1u);
  Ack(1);
  // The user's desktop moved to another display, as after a login: the writer starts over there.
  ASSERT_TRUE(Xorg().SetOutputs({{0, 1024, 768, 0, 0}}));
  agent->RestartSharing();
  ASSERT_TRUE(WaitFirstFrameOf(image::Rect(0, 0, 1024, 768))) << "a new writer, counting from 1, sends a full image of the new display";
  EXPECT_TRUE(agent->screenShare().imgWriterRunning.load());
}

// The resolution changes in the middle of a session, while the viewer acknowledges frames as a
// viewer does: it gets the new monitor report and then a full image at the new size.
TEST_F(ScreenShare, ResolutionChangeMidSessionSendsTheNewLayoutAndAFullImage) {
  ASSERT_TRUE(Xorg().SetOutputs({{0, 1024, 768, 0, 0}}));
  auto& gw = Granted();
  StartScene();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  auto ackUntil = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + testing::kPatience;
    while (!done() && std::chrono::steady_clock::now() < end) {
      const auto all = Frames();
      if (!all.empty()) Ack(all.back().time);
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };
  ASSERT_TRUE(ackUntil([&] { return Frames().size() >= 6; })) << "frames flow while acknowledged";
  const std::size_t before = gw.Received().size();
  ASSERT_TRUE(xorg->SetOutputs({{0, 800, 600, 0, 0}}));
  auto fullAtNewSize = [&] {
    const auto received = gw.Received();
    bool reported = false;
    for (std::size_t i = before; i < received.size(); ++i) {
      if (received[i].text && received[i].payload.starts_with("RES 800 600 ")) reported = true;
      const auto f = ReadImageFrame(received[i]);
      if (reported && f && f->records.size() == 1 && f->records[0] == image::Rect(0, 0, 800, 600)) return true;
    }
    return false;
  };
  const bool shown = ackUntil(fullAtNewSize);
  // What followed the change, for the failure message.
  std::string after;
  const auto received = gw.Received();
  for (std::size_t i = before; i < received.size(); ++i) {
    if (received[i].text) {
      after += received[i].payload.substr(0, 40) + "|";
    } else if (const auto f = ReadImageFrame(received[i])) {
      after += "frame " + std::to_string(f->time);
      for (const auto& r : f->records) after += " " + log_text(r);
      after += "|";
    }
  }
  EXPECT_TRUE(shown) << "the new size is reported, then a full image of it follows: " << after;
}

#ifdef PANELCHECK_PATH
// The desktop moves to another X server, as after a login or a user switch: the display-switch
// monitor finds it and the run loop restarts sharing there, from frame 1 with a full image.
TEST_F(ScreenShare, DisplayChangeRestartsSharingOnTheNewDisplay) {
  Xvfb();
  testing::TempDir bin;
  // Servers are found in the process list by their program name; the listing shows only the
  // servers named in a file, so the second one is found when the test says so.
  std::filesystem::create_symlink("/usr/bin/Xvfb", bin.path() / "Xorg");
  const auto listed = bin.path() / "listed";
  std::ofstream(listed) << "";
  const auto ps = testing::WriteProgram(bin.path() / "ps-listed",
                                        "[ -s '" + listed.string() + "' ] || exit 1\n"
                                        "exec /bin/ps -o pid=,args= -p \"$(cat '" + listed.string() + "')\"");
  commonutils::display::MonitorOptions m;
  m.search.verbosity = 2;
  m.search.probe_path = PANELCHECK_PATH;
  m.search.probe_limit = testing::kPatience;
  m.search.processes.timeout = testing::kPatience;
  m.search.processes.ps_argv = {ps.string()};
  m.search.processes.accepted_owners = [] { return std::set<uid_t>{0, ::getuid()}; };
  m.first_period = m.delayed_period = m.fast_period = 100ms;
  m.bus = [] { return commonutils::login::BusResult(std::unexpected("no system bus in this test")); };
  AgentTiming t = Fast();
  t.monitorDisplay = true;
  t.displayMonitor = m;

  testing::GatewayOptions o;
  o.handshake_reply = kGranted;
  gateway = std::make_unique<testing::StandInGateway>(o);
  StartAgent(*gateway, t);
  ASSERT_TRUE(gateway->WaitForSessions(1));
  gateway->WaitForMessages(3);
  gateway->SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_GE(WaitFrames(1).size(), 1u);
  Ack(1);

  testing::XServerOptions second;
  second.binary = (bin.path() / "Xorg").string();
  second.width = 640;
  second.height = 480;
  second.extra_args = {"-wr"};
  testing::XServer other(second);
  std::ofstream(listed) << other.pid();
  ASSERT_TRUE(WaitFirstFrameOf(image::Rect(0, 0, 640, 480))) << "a new writer on the new display";
  EXPECT_EQ(commonutils::display::ProcessDisplayEnv().Get().display, other.display());
  // The agent goes before the display it now uses.
  agent->RequestStop();
  if (run.joinable()) run.join();
  agent.reset();
}
#endif

// A capture error while the writer waits for the viewer ends that writer; a new one starts after
// a pause. The root's resize is reported as a capture error once the layout settled, when the
// capture itself has not taken the new layout (here it waits to hand over a frame nobody takes).
TEST_F(ScreenShare, CaptureErrorRestartsTheWriter) {
  testing::LogCapture log;
  ASSERT_TRUE(Xorg().SetOutputs({{0, 1024, 768, 0, 0}}));
  testing::GatewayOptions o;
  o.handshake_reply = kGranted;
  gateway = std::make_unique<testing::StandInGateway>(o);
  AgentTiming t = Fast();
  t.writer.ackWait = 120s;  // unacknowledged frames keep the writer waiting, not taking frames
  StartAgent(*gateway, t);
  ASSERT_TRUE(gateway->WaitForSessions(1));
  gateway->WaitForMessages(3);
  StartScene();
  gateway->SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_EQ(WaitFrames(4).size(), 4u);
  ASSERT_TRUE(xorg->SetOutputs({{0, 800, 600, 0, 0}}));
  const auto restarted = WaitFirstFrameOf(image::Rect(0, 0, 800, 600));
  const std::string seen = log.Since();
  EXPECT_NE(seen.find("Processing capturer error channel:"), std::string::npos);
  EXPECT_NE(seen.find("Restarting after capturer error"), std::string::npos);
  EXPECT_TRUE(restarted) << "a new writer, counting from 1, with a full image of the new layout";
}

// The layout changes while the writer waits at a frame tick for the capture's next frame list:
// the root's resize reaches the writer there as a capture error, and the writer is restarted as
// after the same error between ticks, so the viewer gets a full image of the final layout. A
// probe holds that one tick until the error waits for the writer, so the tick's wait is where it
// is taken; meanwhile the capture, whose lists nobody takes, cannot take the new layout itself.
TEST_F(ScreenShare, CaptureErrorAtAFrameTickRestartsTheWriter) {
  testing::LogCapture log;
  ASSERT_TRUE(Xorg().SetOutputs({{0, 1024, 768, 0, 0}}));
  AgentTiming t = Fast();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto errorWaits = std::make_shared<std::atomic<bool>>(false);
  t.writer.frameWaitProbe = [armed, held, errorWaits](const capturer::CaptureLoop& capture) {
    if (!armed->exchange(false)) return;
    *held = true;
    WaitUntil([&] { return capture.Errors->size() > 0; });
    *errorWaits = capture.Errors->size() > 0;
  };
  auto& gw = Granted(t);
  StartScene();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  // The viewer keeps up, so the next tick waits for frames rather than for acknowledgements.
  ASSERT_TRUE(WaitUntil([&] {
    const auto all = Frames();
    if (!all.empty()) Ack(all.back().time);
    return all.size() >= 3;
  }));
  *armed = true;
  ASSERT_TRUE(WaitUntil([&] { return held->load(); })) << "a frame tick waits for the capture";
  // A change the capture took before it was held up brings no error; the next one does.
  image::Rectangle last;
  for (const auto& [w, h] : {std::pair{800, 600}, std::pair{640, 480}, std::pair{800, 600}}) {
    ASSERT_TRUE(xorg->SetOutputs({{0, w, h, 0, 0}}));
    last = image::Rect(0, 0, w, h);
    if (WaitUntil([&] { return errorWaits->load(); }, testing::kPatience / 2)) break;
  }
  ASSERT_TRUE(errorWaits->load()) << "the layout change reached the held writer as a capture error";
  const auto restarted = WaitFirstFrameOf(last);
  const std::string seen = log.Since();
  EXPECT_NE(seen.find("Image Ticker Capturer error:"), std::string::npos) << "taken at the frame tick";
  EXPECT_NE(seen.find("Restarting after capturer error"), std::string::npos);
  EXPECT_TRUE(restarted) << "a new writer, counting from 1, with a full image of the final layout";
  EXPECT_TRUE(agent->screenShare().imgWriterRunning.load());
}

// An exception inside the writer ends it with its stack in the log; a new writer starts soon
// after and the viewer gets its full first picture again.
TEST_F(ScreenShare, AFaultInTheWriterRestartsIt) {
  testing::LogCapture log;
  Xvfb();
  AgentTiming t = Fast();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  t.writer.tickProbe = [armed] {
    if (armed->exchange(false)) throw std::runtime_error("probe fault");
  };
  auto& gw = Granted(t);
  StartScene();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_GE(WaitFrames(2).size(), 2u);
  const std::size_t before = Frames().size();
  *armed = true;

  std::optional<ImageFrame> restarted;
  const auto end = std::chrono::steady_clock::now() + testing::kPatience;
  while (!restarted && std::chrono::steady_clock::now() < end) {
    const auto all = Frames();
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i].time == 1 && all[i].records.size() == 1 && all[i].records[0] == kWholeScreen) restarted = all[i];
    // The viewer acknowledges as it goes, so only a restart can number a frame 1 again.
    if (!all.empty()) Ack(all.back().time);
    std::this_thread::sleep_for(20ms);
  }
  const std::string seen = log.Since();
  EXPECT_NE(seen.find(" Stopping, Error in screen writer:"), std::string::npos);
  EXPECT_NE(seen.find("probe fault"), std::string::npos);
  EXPECT_TRUE(restarted) << "no new writer after the fault";
  EXPECT_TRUE(agent->screenShare().imgWriterRunning.load());
}

// The desktop's X server goes away while a viewer watches and types, as at a log-out: the
// session still answers, and the agent then ends cleanly (nothing waits on the lost server, and
// ThreadSanitizer watches the X libraries' locks).
TEST_F(ScreenShare, AnAgentWhoseXServerVanishedEndsCleanly) {
  Xvfb();
  auto& gw = Granted();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_GE(WaitFrames(1).size(), 1u) << "sharing runs, with an input object on the display";
  client.reset();
  ASSERT_EQ(::kill(xvfb->pid(), SIGKILL), 0);
  xvfb.reset();
  for (const char* input : {"K 65 0 D 0 0 x", "K 65 0 U 0 0 x", "K 0x4e2d D 0 0 1", "M 10 10 1 0 0 0 1"}) gw.SendText(input);
  gw.SendText("PINGGW gone");
  ASSERT_TRUE(WaitLine("PINGGW gone"));
  auto end = std::async(std::launch::async, [this] {
    agent->RequestStop();
    run.join();
    agent.reset();
  });
  EXPECT_EQ(end.wait_for(60s), std::future_status::ready) << "the agent's end waited on the lost server";
}

TEST_F(ScreenShare, RoleChangeLinesAndTheGatewayEndingTheSession) {
  Xvfb();
  auto& gw = Granted();
  gw.SendText(Qs("t9", "AGENT", "UP"));
  gw.SendText("ACT ROLE_CHANGE REQUEST r42");
  gw.SendText("ACT ROLE_CHANGE TURN_TO AGENT");
  gw.SendText("ACT ROLE_CHANGE TURN_TO AGENT");  // one pending change is enough
  ASSERT_TRUE(gw.WaitForSessions(2)) << "the role change dials again";
  EXPECT_EQ(Lines(gw, "ACT ROLE_CHANGE INITIATED"), std::vector<std::string>{"ACT ROLE_CHANGE INITIATED t9\r\n"});
  EXPECT_EQ(Lines(gw, "ACT ROLE_CHANGE APPROVED"), std::vector<std::string>{"ACT ROLE_CHANGE APPROVED r42\n"});
  EXPECT_FALSE(gw.WaitForSessions(3, testing::kQuietWindow)) << "a second signal does not make a second reconnect";
  std::vector<std::string> inits;
  for (const auto& m : gw.Received())
    if (m.text && m.payload.starts_with("INIT")) inits.push_back(m.payload);
  EXPECT_EQ(inits.size(), 2u);

  gw.SendText("ATT STOP NOW technician left");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(ScreenShare, APauseHoldsAgainstStaleResumesAndTheLocalUsersStop) {
  Xvfb();
  auto& gw = Granted();
  StartScene();
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_GE(WaitFrames(1).size(), 1u);
  auto& share = agent->screenShare();
  // A resume left over from before the pause does not undo it.
  share.resumeScreenSharing.try_send(true);
  gw.SendText("FWD SUSPEND_SCREEN_SHARE");
  gw.SendText("PINGGW 1");
  ASSERT_TRUE(WaitLine("PINGGW"));
  Ack(WaitWriterPaused(kSharingPaused).back().time);
  const std::size_t paused = Frames().size();
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a frame, which must not come
  EXPECT_EQ(Frames().size(), paused) << "still paused";

  // The local user stops sharing: a viewer's resume does not start it again.
  share.isStopped = true;
  share.screenSharingStatus = kSharingStoppedByUser;
  share.resumeScreenSharing.try_send(true);
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a frame, which must not come
  EXPECT_EQ(Frames().size(), paused) << "the local user's stop stands";
  // The local user's start resumes, with the whole picture.
  share.isStopped = false;
  share.resumeScreenSharing.try_send(true);
  auto frames = WaitFrames(paused + 1);
  ASSERT_GT(frames.size(), paused);
  EXPECT_EQ(frames[paused].records, std::vector<image::Rectangle>{kWholeScreen});
}

// A UI-mode session driven by the stand-in UI: nothing is shared before the local user approves,
// the UI's stop and start buttons pause and resume, and its exit button ends the session.
TEST_F(ScreenShare, LocalUserApprovesPausesResumesAndEndsTheSession) {
  Xvfb();
  privatePipes = true;
  testing::StandInUi ui(app.path());
  ASSERT_TRUE(StartAwaitingApproval(ui));
  StartScene();
  gateway->SendText(Qs("v1", "VIEWER", "UP"));
  gateway->SendText("PINGGW 1");
  ASSERT_TRUE(WaitLine("PINGGW 1"));
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a frame, which must not come
  EXPECT_TRUE(Frames().empty()) << "nothing is shared before approval";

  ASSERT_TRUE(ui.SendBlock("dialogResponse screenSharingApproved"));
  ASSERT_GE(WaitFrames(1).size(), 1u);

  ASSERT_TRUE(ui.SendBlock("buttonClicked stop"));
  ASSERT_TRUE(WaitLine("ATT SHARE STOP\n"));
  Ack(WaitWriterPaused(kSharingStoppedByUser).back().time);
  const std::size_t paused = Frames().size();
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a frame, which must not come
  EXPECT_EQ(Frames().size(), paused) << "stopped by the local user";

  ASSERT_TRUE(ui.SendBlock("buttonClicked start"));
  auto frames = WaitFrames(paused + 1);
  ASSERT_GT(frames.size(), paused);
  EXPECT_EQ(frames[paused].records, std::vector<image::Rectangle>{kWholeScreen});

  ASSERT_TRUE(ui.SendBlock("buttonClicked exit"));
  ASSERT_TRUE(WaitLine("ATT STOP ME CUST_CLOSED\n"));
  EXPECT_EQ(WaitForExit(), "defer_Close");
}

// Who holds the sharing, the status the writer shows once it has taken the hold, and who lets it
// go on.
struct Hold {
  std::function<void(ScreenShare&, testing::StandInUi&)> take;
  int status;
  std::function<void(ScreenShare&, testing::StandInUi&)> resume;
};

// Takes the capture's frame lists until one that `fits` comes, and makes it, as `change` alters
// it, the frame tick's next list (one the capture put there meanwhile is newer still). False when
// none came.
bool PutNextList(const capturer::CaptureLoop& capture, const std::function<bool(const capturer::FrameList&)>& fits,
                 const std::function<void(capturer::FrameList&)>& change = {}) {
  capturer::FrameList list;
  WaitUntil([&] {
    auto got = capture.Frames->try_recv();
    if (got && fits(*got)) list = std::move(*got);
    return !list.empty();
  });
  if (list.empty()) return false;
  if (change) change(list);
  while (!capture.Frames->try_send(list)) capture.Frames->try_recv();
  return true;
}

// True when a frame of `list` carries a change inside `area`.
bool ChangesIn(const capturer::FrameList& list, const image::Rectangle& area) {
  for (const auto& frame : list)
    for (const auto& part : frame.Diff)
      if (part && !image::Intersect(part->Bounds(), area).Empty()) return true;
  return false;
}

// The hold is taken while a frame tick waits for the capture, as when the machine holds the
// writer up there: the list the tick then gets shows a change drawn after the hold was taken, so
// it was captured after it, and must not be sent. The resume brings the whole picture.
void NoFrameCapturedAfterTheHoldIsSent(ScreenShare& t, const Hold& hold) {
  t.Xvfb();
  t.privatePipes = true;
  testing::StandInUi ui(t.app.path());
  const image::Rectangle mark = image::Rect(200, 200, 264, 264);
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto next = std::make_shared<std::atomic<std::int64_t>>(0);  // the frame number when the hold was taken
  AgentTiming timing = ScreenShare::Fast();
  timing.writer.frameWaitProbe = [&t, &ui, &hold, mark, armed, next](const capturer::CaptureLoop& capture) {
    if (!armed->exchange(false)) return;
    auto& share = t.agent->screenShare();
    hold.take(t, ui);
    if (!WaitUntil([&] { return share.pauseScreenSharing.size() > 0; })) return;
    *next = share.imgTime.load();
    t.client->Fill(mark, [](int, int) { return 0xc03010u; });
    PutNextList(capture, [&mark](const capturer::FrameList& list) { return ChangesIn(list, mark); });
  };
  ASSERT_TRUE(t.StartAwaitingApproval(ui, timing));
  t.gateway->SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_TRUE(ui.SendBlock("dialogResponse screenSharingApproved"));
  ASSERT_GE(t.WaitFrames(1).size(), 1u);

  *armed = true;
  ASSERT_TRUE(WaitUntil([&] { return next->load() > 0; })) << "the hold was taken while a tick waited for the capture";
  const auto held = t.WaitWriterPaused(hold.status);
  for (const auto& f : held) EXPECT_LT(f.time, next->load()) << "frame " << f.time << " was captured after the hold";
  EXPECT_EQ(t.agent->screenShare().imgTime.load(), next->load()) << "no frame number was taken after the hold";

  hold.resume(t, ui);
  const auto frames = t.WaitFrames(held.size() + 1);
  ASSERT_GT(frames.size(), held.size());
  EXPECT_EQ(frames[held.size()].records, std::vector<image::Rectangle>{kWholeScreen}) << "the whole picture again";
}

const Hold kLocalUsersStop{[](ScreenShare&, testing::StandInUi& ui) { ASSERT_TRUE(ui.SendBlock("buttonClicked stop")); },
                           kSharingStoppedByUser,
                           [](ScreenShare&, testing::StandInUi& ui) { ASSERT_TRUE(ui.SendBlock("buttonClicked start")); }};
const Hold kViewersSuspend{[](ScreenShare& t, testing::StandInUi&) { t.gateway->SendText("FWD SUSPEND_SCREEN_SHARE"); },
                           kSharingPaused,
                           [](ScreenShare& t, testing::StandInUi&) { t.gateway->SendText("FWD RESUME_SCREEN_SHARE"); }};

TEST_F(ScreenShare, NoFrameCapturedAfterTheLocalUsersStopIsSent) { NoFrameCapturedAfterTheHoldIsSent(*this, kLocalUsersStop); }

TEST_F(ScreenShare, NoFrameCapturedAfterAViewersSuspendIsSent) { NoFrameCapturedAfterTheHoldIsSent(*this, kViewersSuspend); }

// A captured image whose pixels are read through a gate: the first read waits until the test
// opens it. In the second frame of a list it holds the writer after the list's first packet went
// out and before the second is sent, with nothing else of the agent held up.
struct Gate {
  std::atomic<bool> reached{false};
  std::atomic<bool> open{false};
};

class GatedImage final : public image::BinaryImage {
 public:
  GatedImage(image::ImagePtr image, std::shared_ptr<Gate> gate) : image_(std::move(image)), gate_(std::move(gate)) {}
  image::Color At(int x, int y) const override { return image_->At(x, y); }
  image::Rectangle Bounds() const override { return image_->Bounds(); }
  int BytesPerRow() const override { return image_->BytesPerRow(); }
  const image::PixelModel* ColorModel() const override { return image_->ColorModel(); }
  int BytesPerPixel() const override { return image_->BytesPerPixel(); }
  std::span<const std::uint8_t> Pixels() const override {
    if (!gate_->reached.exchange(true)) WaitUntil([this] { return gate_->open.load(); });
    return image_->Pixels();
  }

 private:
  image::ImagePtr image_;
  std::shared_ptr<Gate> gate_;
};

// The hold comes while the writer sends one list with a frame of each of two monitors: the first
// monitor's frame has reached the viewer, the second's is on its way. The rest of the list stays
// back, and the resume brings both monitors' whole pictures.
void NoFrameOfAListFollowsTheHold(ScreenShare& t, const Hold& hold) {
  testing::LogCapture log;
  ASSERT_TRUE(t.Xorg().SetOutputs({{0, 800, 600, 0, 0}, {1, 640, 480, 800, 0}}));
  t.privatePipes = true;
  testing::StandInUi ui(t.app.path());
  auto gate = std::make_shared<Gate>();
  // A test that fails while the writer waits at the gate must not leave it there.
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open = true; }
  } openAtEnd{gate};
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto first = std::make_shared<std::atomic<std::int64_t>>(0);  // the frame number of the list's first packet
  AgentTiming timing = ScreenShare::Fast();
  // The viewer can ask for every monitor only once the local user approved, after the writer
  // started: the writer waits for that answer.
  timing.writer.liveMonitorWait = testing::kPatience;
  timing.writer.frameWaitProbe = [&t, armed, first, gate](const capturer::CaptureLoop& capture) {
    if (!armed->exchange(false)) return;
    auto bothChanged = [](const capturer::FrameList& list) {
      return list.size() == 2 &&
             std::ranges::all_of(list, [](const capturer::Frame& f) { return f.Image && !f.Diff.empty(); });
    };
    PutNextList(capture, bothChanged, [&t, first, gate](capturer::FrameList& list) {
      capturer::Frame& second = list[1];
      second.Image = std::make_shared<GatedImage>(second.Image, gate);
      for (auto& part : second.Diff) part = std::make_shared<GatedImage>(part, gate);
      *first = t.agent->screenShare().imgTime.load();
    });
  };
  ASSERT_TRUE(t.StartAwaitingApproval(ui, timing));
  t.StartScene(image::Rect(780, 10, 860, 60));  // across both monitors
  t.gateway->SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_TRUE(ui.SendBlock("dialogResponse screenSharingApproved"));
  ASSERT_TRUE(WaitUntil([&] { return log.Has(kPipeResponseTag, "[Session has been approved]"); }));
  t.gateway->SendText("FWD ENABLE_SECONDARY_MONITORS 1");
  auto& share = t.agent->screenShare();
  ASSERT_TRUE(WaitUntil([&] { return share.isMultiMonitorEnabled.load() == params::Status::Enabled; }));

  // The viewer acknowledges what it gets, so frame ticks go as far as the capture. Once both
  // monitors' first pictures are in, a list of changes is gated.
  std::int64_t acked = 0;
  bool gated = false;
  ASSERT_TRUE(WaitUntil([&] {
    const auto all = t.Frames();
    if (!all.empty() && all.back().time != acked) t.Ack(acked = all.back().time);
    if (!gated && all.size() >= 2) gated = *armed = true;
    return gate->reached.load();
  })) << "the writer reached the second frame of a list of both monitors";
  const auto sent = t.WaitFrameNumbered(*first);
  ASSERT_TRUE(sent) << "the list's first frame went out before its second was encoded";

  hold.take(t, ui);
  ASSERT_TRUE(WaitUntil([&] { return share.pauseScreenSharing.size() > 0; })) << "the request waits for the writer";
  gate->open = true;
  const auto held = t.WaitWriterPaused(hold.status);
  for (const auto& f : held) {
    EXPECT_LE(f.time, *first) << "frame " << f.time << " of monitor " << f.monitor << " went out after the hold";
  }
  EXPECT_EQ(share.imgTime.load(), *first + 1) << "a frame number was taken after the hold";

  t.Ack(held.back().time);
  hold.resume(t, ui);
  const auto frames = t.WaitFrames(held.size() + 2);
  ASSERT_GE(frames.size(), held.size() + 2);
  std::map<int, std::vector<image::Rectangle>> whole;
  for (std::size_t i = held.size(); i < held.size() + 2; ++i) whole[frames[i].monitor] = frames[i].records;
  EXPECT_EQ(whole, (std::map<int, std::vector<image::Rectangle>>{{1, {image::Rect(0, 0, 800, 600)}},
                                                                  {2, {image::Rect(0, 0, 640, 480)}}}))
      << "both monitors' whole pictures after the resume";
}

TEST_F(ScreenShare, NoFrameOfAListFollowsTheLocalUsersStop) { NoFrameOfAListFollowsTheHold(*this, kLocalUsersStop); }

TEST_F(ScreenShare, NoFrameOfAListFollowsAViewersSuspend) { NoFrameOfAListFollowsTheHold(*this, kViewersSuspend); }

// The local user stops sharing while no writer runs (after a fault, before its restart), so the
// stop reaches no writer: the writer started then still shares nothing until the local user's
// start, and then begins with the whole picture.
TEST_F(ScreenShare, TheLocalUsersStopHoldsAWriterStartedAfterIt) {
  Xvfb();
  privatePipes = true;
  testing::StandInUi ui(app.path());
  AgentTiming timing = Fast();
  timing.writer.faultRestart = 10min;  // the restart is the test's
  auto fault = std::make_shared<std::atomic<bool>>(false);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  timing.writer.tickProbe = [fault, ticks] {
    ++*ticks;
    if (fault->exchange(false)) throw std::runtime_error("probe fault");
  };
  ASSERT_TRUE(StartAwaitingApproval(ui, timing));
  gateway->SendText(Qs("v1", "VIEWER", "UP"));
  ASSERT_TRUE(ui.SendBlock("dialogResponse screenSharingApproved"));
  ASSERT_GE(WaitFrames(1).size(), 1u);
  auto& share = agent->screenShare();
  *fault = true;
  ASSERT_TRUE(WaitUntil([&] { return !share.imgWriterRunning.load(); })) << "the writer ended at the fault";

  ASSERT_TRUE(ui.SendBlock("buttonClicked stop"));
  ASSERT_TRUE(WaitLine("ATT SHARE STOP\n"));
  ASSERT_TRUE(share.isStopped.load());
  const int from = ticks->load();
  agent->RestartSharing();
  ASSERT_TRUE(WaitUntil([&] { return share.imgWriterRunning.load(); }));
  ASSERT_FALSE(agent->Monitors().empty()) << "the new writer's ticks go as far as the capture";
  // Ticks of the new writer, which find a viewer and the monitors, and send nothing.
  ASSERT_TRUE(WaitUntil([&] { return ticks->load() >= from + 3; }));
  const std::string echo = "PINGGW held";
  gateway->SendText(echo);
  ASSERT_TRUE(WaitLine(echo + "\n"));
  const std::size_t before = FramesAfter(*gateway, "ATT SHARE STOP").size();
  EXPECT_EQ(before, 0u) << "a frame went out after the local user's stop";
  EXPECT_EQ(share.imgTime.load(), 1) << "the new writer numbered a frame";

  ASSERT_TRUE(ui.SendBlock("buttonClicked start"));
  std::vector<ImageFrame> after;
  ASSERT_TRUE(WaitUntil([&] { return !(after = FramesAfter(*gateway, "ATT SHARE STOP")).empty(); }))
      << "the new writer shares after the start";
  EXPECT_EQ(after[0].time, 1);
  EXPECT_EQ(after[0].records, std::vector<image::Rectangle>{kWholeScreen}) << "from the whole picture";
}

TEST_F(ScreenShare, LocalUserAsksToSwapWithATechnician) {
  Xvfb();
  testing::GatewayOptions o;
  o.handshake_reply = "SUCCEEDED\nCLIENT_ID c1\nFEATURES {\"permissions\":{\"features\":[\"TWO_WAY_SCREEN_SHARING\"]}}\n"
                      "APP_SETTINGS {\"notifications\":[]}";
  gateway = std::make_unique<testing::StandInGateway>(o);
  auto& gw = *gateway;
  StartAgent(gw);
  ASSERT_TRUE(gw.WaitForSessions(1));
  gw.WaitForMessages(3);  // granted
  gw.SendText(Qs("v1", "VIEWER", "UP"));
  gw.SendText("PINGGW 1");
  ASSERT_TRUE(WaitLine("PINGGW"));
  agent->handleSwap("ghost");  // no such technician: nothing is sent
  agent->handleSwap("v1");
  gw.SendText(Qs("v2", "VIEWER", "UP"));
  gw.SendText("PINGGW 2");
  ASSERT_TRUE(WaitLine("PINGGW", 2));
  agent->handleSwap("v2");  // two viewers: asked without a name
  ASSERT_TRUE(WaitLine("ACT ROLE_CHANGE INITIATED", 2));
  EXPECT_EQ(Lines(gw, "ACT ROLE_CHANGE INITIATED"),
            (std::vector<std::string>{"ACT ROLE_CHANGE INITIATED v1\n", "ACT ROLE_CHANGE INITIATED v2\n"}));
}

TEST_F(ScreenShare, CustomerTurningViewerEndsTheAgentAndTakesNoMoreViewerInput) {
  const auto& x = Xvfb();
  // The agent runs as root here: it opens the page as the local user, root's session.
  ASSERT_TRUE(testing::ProcessBus().SystemBusIsPrivate()) << "refusing to run against a real system bus";
  testing::ProcessBus().ActivateUser(0, "root");
  struct NoSessionAfter {
    ~NoSessionAfter() { testing::ProcessBus().ActivateUser(0, ""); }
  } noSessionAfter;
  // The page opener stays open until the test lets it end.
  testing::TempDir bin;
  const auto release = bin.path() / "release";
  tools.xdg_open = testing::WriteProgram(bin.path() / "xdg-open",
                                         "i=0; while [ ! -e " + release.string() +
                                             " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done")
                       .string();
  auto xinput = NewInput(x);
  ASSERT_TRUE(xinput);
  auto& gw = Granted();
  agent->SetInput(xinput);
  agent->SetMonitors({screen::Monitor{kWholeScreen}}, 0);
  gw.SendText("M 40 30 0 0 0 0 1");
  std::pair<int, int> at;
  WaitUntil([&] { return (at = PointerOf(x)) == std::pair{40, 30}; });
  ASSERT_EQ(at, (std::pair{40, 30})) << "input is injected before the role change";

  gw.SendText("ACT ROLE_CHANGE TURN_TO VIEWER");
  gw.SendText("M 5 5 0 0 0 0 1");  // while the page opens
  gw.SendText("PINGGW 1");
  ASSERT_TRUE(WaitLine("PINGGW")) << "other lines are still served";
  EXPECT_TRUE(testing::NeverWithin([&] { return PointerOf(x) != std::pair{40, 30}; }))
      << "viewer input after the customer turned viewer";
  std::ofstream(release.string()) << "go";
  ASSERT_EQ(WaitForExit(), "defer_Close");
  agent->SetInput(nullptr);
  xinput->Cleanup();
}

TEST_F(ScreenShare, ArrivalsSendTheirLinesInOrderFromDesktopFactsLearntOnce) {
  Xvfb();
  testing::TempDir bin;
  const std::string runs = (bin.path() / "runs").string();
  tools.bash = testing::WriteProgram(bin.path() / "bash", "echo bash >> " + runs +
                                                              "\necho '_NET_WM_NAME(UTF8_STRING) = \"FakeWM\"'")
                   .string();
  tools.xdg_settings =
      testing::WriteProgram(bin.path() / "xdg-settings", "echo xdg-settings >> " + runs + "\necho firefox.desktop")
          .string();
  auto& gw = Granted();
  constexpr int kArrivals = 12;
  std::string many;
  for (int i = 0; i < kArrivals; ++i) many += Qs("v" + std::to_string(i), "VIEWER", "UP") + "\n";
  gw.SendText(many);
  gw.SendText("PINGGW 1");
  ASSERT_TRUE(WaitLine("PINGGW"));

  // Each arrival: the browser line first, the session state, the desktop line last.
  std::vector<std::string> got;
  for (const auto& m : gw.Received()) {
    for (const char* prefix : {"FWD TANDOR_CALL", "FWD IMAGE_QUALITY_DETAILS", "DESK_ENV"})
      if (m.text && m.payload.starts_with(prefix)) got.push_back(m.payload);
  }
  std::vector<std::string> want;
  for (int i = 0; i < kArrivals; ++i) {
    want.push_back("FWD TANDOR_CALL {\"ACTION\":\"CALL_SUPPORT_CHECK\",\"HAS_CALL_SUPPORT\":\"TRUE\"}\n");
    want.push_back("FWD IMAGE_QUALITY_DETAILS 50_PERCENT\n");
    want.push_back("DESK_ENV  \"FakeWM\"\n");
  }
  EXPECT_EQ(got, want);
  // Learnt once, not once per line.
  const std::string ran = testing::ReadAll(runs);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 2) << ran;
}

}  // namespace
}  // namespace rc::agent
