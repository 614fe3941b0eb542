// The viewer-absence counter and the user-idle watcher.

#include "remotecontrol/idle_timeouts.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <xcb/screensaver.h>
#include <xcb/xtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "internal/commonutils/display/display_env.hpp"
#include "remotecontrol/screen/x_connection.hpp"
#include "remotecontrol/session_fixture.hpp"
#include "testing/fake_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/wedged_x.hpp"
#include "testing/x_server.hpp"

namespace rc::agent {
namespace {

using namespace std::chrono_literals;
using TickChannel = queue::Channel<queue::Clock::time_point>;

// Hands one tick to the counter and returns once the counter took it (the channel has no room,
// so the tick before has been handled completely by then).
bool Tick(TickChannel& ticks) { return ticks.send(queue::Clock::now(), {}, queue::Clock::now() + 20s); }

TEST(IdleLimitMs, MinutesBecomeWholeMillisecondsOrNone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::optional<std::int64_t>> cases[] = {
      {0.5, 30000},      {1, 60000},        {0.0000001, 0},    {2.99999, 179999},
      {0, std::nullopt}, {-1, std::nullopt}, {-0.0, std::nullopt}, {nan, std::nullopt},
      {inf, std::nullopt}, {-inf, std::nullopt}, {1e300, std::nullopt}, {kMaxIdleMinutes * 2, std::nullopt},
  };
  for (const auto& [minutes, want] : cases) EXPECT_EQ(IdleLimitMs(minutes), want) << minutes;
}

TEST(IdleLimit, StartAllowanceLastsUntilTheUserIsBack) {
  struct Poll {
    std::int64_t idle;
    bool reset;
    bool timedOut;
    std::int64_t limitAfter;
  };
  // Idle for 10 s at the start of a one-minute time-out.
  IdleLimit limit(60000, 10000);
  EXPECT_TRUE(limit.idleAtStart());
  EXPECT_EQ(limit.limit(), 70000);
  const Poll polls[] = {
      {69999, false, false, 70000}, {5000, false, false, 70000}, {4999, true, false, 60000},
      {59999, false, false, 60000}, {60000, false, true, 60000},  {3000, false, false, 60000},
  };
  for (const auto& p : polls) {
    const auto step = limit.Poll(p.idle);
    EXPECT_EQ(step.reset, p.reset) << p.idle;
    EXPECT_EQ(step.timedOut, p.timedOut) << p.idle;
    EXPECT_EQ(limit.limit(), p.limitAfter) << p.idle;
  }
  // Exactly 3 s idle at the start is not idle enough for the allowance.
  IdleLimit fresh(30000, 3000);
  EXPECT_FALSE(fresh.idleAtStart());
  EXPECT_EQ(fresh.limit(), 30000);
  EXPECT_TRUE(fresh.Poll(30000).timedOut);
}

class AbsenceCounter : public ::testing::Test {
 protected:
  void SetUp() override {
    timing.absenceTicks = ticks;
    StartCounter();
  }
  void StartCounter() {
    counter = std::jthread([this](std::stop_token st) {
      RunAbsenceCounter(state, timing, [this] { asked.push_back(count.load()); }, st);
    });
  }
  void TearDown() override {
    counter.request_stop();
    counter.join();
  }
  // Starts a phase the way the roster does when the last viewer leaves.
  void LastViewerLeaves() {
    ASSERT_TRUE(noViewers.try_send(true));
    running = true;
  }
  // Hands `n` ticks over, one at a time; how many the counter took. Once a tick is taken, every
  // tick before it has been handled.
  int TicksTaken(int n) {
    int taken = 0;
    while (taken < n && Tick(*ticks)) ++taken;
    return taken;
  }

  queue::Channel<bool> noViewers{1};
  queue::Channel<bool> closeIdleComputer{1};
  std::atomic<int> count{0};
  std::atomic<bool> running{false};
  AbsenceState state{noViewers, closeIdleComputer, count, running};
  std::shared_ptr<TickChannel> ticks = std::make_shared<TickChannel>(0);
  IdleTiming timing;
  std::vector<int> asked;  // written on the counter's task, read after a later tick was taken
  std::jthread counter;
};

TEST_F(AbsenceCounter, AsksToEndTheSessionOnceAtTheTickAfterTheLimit) {
  LastViewerLeaves();
  ASSERT_EQ(TicksTaken(181), 181);
  ASSERT_EQ(TicksTaken(20), 20) << "the phase goes on until it is stopped";
  EXPECT_EQ(asked, std::vector<int>{181}) << "asked once, when the count passed 180";
}

TEST_F(AbsenceCounter, AViewerArrivingAtTick100StopsThePhaseAndTheNextCountsFromZero) {
  LastViewerLeaves();
  ASSERT_EQ(TicksTaken(100), 100);
  // What the roster does for an arriving viewer.
  CloseAbsencePhase(state);
  count = 0;
  EXPECT_FALSE(running.load());
  LastViewerLeaves();
  ASSERT_EQ(TicksTaken(182), 182);
  EXPECT_EQ(asked, std::vector<int>{181});
}

TEST_F(AbsenceCounter, AQueuedCloseEndsTheNextPhaseAtOnce) {
  // No phase runs: the close waits in its queue.
  CloseAbsencePhase(state);
  ASSERT_EQ(closeIdleComputer.size(), 1u);
  LastViewerLeaves();
  // The phase took the close at once and the counter waits for the next phase: its start
  // token is taken again without any tick.
  ASSERT_TRUE(WaitUntil([&] { return closeIdleComputer.size() == 0 && noViewers.size() == 0; }));
  LastViewerLeaves();
  ASSERT_TRUE(WaitUntil([&] { return noViewers.size() == 0; })) << "the first phase had ended";
  ASSERT_EQ(TicksTaken(182), 182);
  EXPECT_EQ(asked, std::vector<int>{181});
}

TEST_F(AbsenceCounter, ClosingBeforeThePhaseBeganCancelsItsStartAndLeavesNothingQueued) {
  // The counter is held back, so the start is still queued when the close comes.
  counter.request_stop();
  counter.join();
  LastViewerLeaves();
  CloseAbsencePhase(state);
  EXPECT_EQ(noViewers.size(), 0u);
  EXPECT_EQ(closeIdleComputer.size(), 0u) << "no close for a phase that never began";
  EXPECT_FALSE(running.load());
  // The next phase counts to the limit.
  StartCounter();
  LastViewerLeaves();
  ASSERT_EQ(TicksTaken(182), 182);
  EXPECT_EQ(asked, std::vector<int>{181});
}

TEST_F(AbsenceCounter, AStartClosedAtOnceLeavesNoCloseBehindWhoeverWinsTheRace) {
  // The close races the counter for the start: either takes it back, or the phase begins and
  // the close ends it. Both ways nothing stays queued for a later phase.
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    LastViewerLeaves();
    CloseAbsencePhase(state);
    ASSERT_TRUE(WaitUntil([&] { return closeIdleComputer.size() == 0; })) << "a close left queued in round " << round;
  }
  LastViewerLeaves();
  ASSERT_EQ(TicksTaken(182), 182);
  EXPECT_EQ(asked, std::vector<int>{181});
}

// The X server's idle time as a client on `c` reads it, or -1.
std::int64_t IdleMsOf(const screen::XConnection& c, xcb_window_t root) {
  screen::XPtr<xcb_screensaver_query_info_reply_t> info(
      xcb_screensaver_query_info_reply(c.get(), xcb_screensaver_query_info(c.get(), root), nullptr));
  return info ? info->ms_since_user_input : -1;
}

// Milliseconds since the last input on the connection's server, -1 when it cannot be read.
std::int64_t ServerIdle(const screen::XConnection& c) { return IdleMsOf(c, screen::RootScreen(c)->root); }

// The gateway's grant of a session with an idle time-out of `minutes` that ends the session.
testing::GatewayOptions IdleTimeOutGrant(std::string_view minutes) {
  testing::GatewayOptions o;
  o.handshake_reply = "SUCCEEDED\nCLIENT_ID c1\nAPP_SETTINGS {\"enable_idle_time_out\":true,\"idle_time_out_duration\":" +
                      std::string(minutes) + ",\"idle_time_out_action\":1,\"notifications\":[]}";
  return o;
}

// An X server, a connection of the test's own that plays the local user, and its idle time.
class IdleWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = screen::XConnection::Open(x.display(), x.auth_file());
    ASSERT_TRUE(c) << c.error();
    user = *c;
    root = screen::RootScreen(*user)->root;
    testing::ProcessLog().Mark();
  }
  void Input() {
    static int step = 0;
    ++step;
    xcb_test_fake_input(user->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, 100 + step % 50, 100, 0);
    screen::XPtr<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(user->get(), xcb_get_input_focus(user->get()), nullptr));
  }
  std::int64_t IdleNow() { return IdleMsOf(*user, root); }
  IdleWatchArgs Args(double minutes) {
    IdleWatchArgs a;
    a.display = x.display();
    a.xauthority = x.auth_file();
    a.minutes = minutes;
    a.timing.idlePoll = 50ms;
    a.onTimeout = [this](std::int64_t idle) {
      reported = idle;
      ++timeouts;
    };
    return a;
  }

  testing::XServer x;
  screen::XConnectionPtr user;
  xcb_window_t root = 0;
  std::atomic<std::int64_t> reported{-1};
  std::atomic<int> timeouts{0};
};

TEST_F(IdleWatcher, LocalInputHoldsTheTimeOutOffUntilItStops) {
  Input();
  std::jthread watcher([&](std::stop_token st) { RunIdleWatcher(Args(0.05), st); });  // 3000 ms
  // Input every 200 ms for 4 s, longer than the limit: no time-out meanwhile.
  for (int i = 0; i < 20; ++i) {
    Input();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(timeouts.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return timeouts.load() > 0; }));
  watcher.join();  // it ends by itself after asking
  EXPECT_EQ(timeouts.load(), 1);
  EXPECT_GE(reported.load(), 3000);
  EXPECT_TRUE(testing::ProcessLog().Has("RemoteControlAgent::IdleSessionTimeOut::", "[ Idle session loop timed out ms:  " +
                                                                       std::to_string(reported.load()) + "]"))
      << testing::ProcessLog().Since();
  EXPECT_FALSE(testing::ProcessLog().Has("RemoteControlAgent::IdleSessionTimeOut::", "[ session has been idle from the start]"));
}

TEST_F(IdleWatcher, ADesktopIdleAtTheStartIsNudgedAndTheAllowanceEndsWhenTheUserIsBack) {
  ASSERT_TRUE(WaitUntil([&] { return IdleNow() > 3500; }));
  std::atomic<int> nudges{0};
  IdleWatchArgs args = Args(0.05);
  args.nudge = [&] {
    ++nudges;
    Input();  // what the display probe does to the pointer
  };
  std::jthread watcher([&](std::stop_token st) { RunIdleWatcher(args, st); });
  ASSERT_TRUE(WaitUntil([&] { return timeouts.load() > 0; }));
  watcher.join();
  EXPECT_EQ(nudges.load(), 1);
  const std::string log = testing::ProcessLog().Since();
  EXPECT_TRUE(testing::ProcessLog().Has("RemoteControlAgent::IdleSessionTimeOut::", "[ session has been idle from the start]")) << log;
  EXPECT_TRUE(testing::ProcessLog().Has("RemoteControlAgent::IdleSessionTimeOut::", "[ reseting idle time]")) << log;
  EXPECT_LT(log.find(logger::Md5Hex("RemoteControlAgent::IdleSessionTimeOut::") + " [ reseting idle time]"),
            log.find("Idle session loop timed out"));
}

TEST_F(IdleWatcher, ValuesWithoutATimeOutEndTheWatcherAtOnce) {
  const double values[] = {0, -1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           1e300};
  for (double minutes : values) {
    IdleWatchArgs args = Args(minutes);
    args.display = ":999";  // never opened
    RunIdleWatcher(args, {});
    EXPECT_EQ(timeouts.load(), 0) << minutes;
  }
  EXPECT_TRUE(testing::ProcessLog().Has("RemoteControlAgent::IdleSessionTimeOut::", "[ idle time out is 0]")) << testing::ProcessLog().Since();
}

TEST_F(IdleWatcher, StartingAWatcherStopsTheOneBefore) {
  IdleWatcherSlot slot;
  // A start does not wait for the watcher before: that one ends soon after.
  for (int i = 0; i < 3; ++i) {
    slot.Start(Args(10), {});
    EXPECT_TRUE(WaitUntil([&] { return slot.Running() == 1; })) << "after start " << i + 1;
  }
  slot.Stop();
  EXPECT_TRUE(WaitUntil([&] { return slot.Running() == 0; }));
  // A watcher that ended by itself leaves the slot free for the next one.
  slot.Start(Args(0), {});
  ASSERT_TRUE(WaitUntil([&] { return slot.Running() == 0; }));
  slot.Start(Args(10), {});
  EXPECT_EQ(slot.Running(), 1);
}

// A watcher that does not end when stopped (here its pointer nudge hangs) counts as running; a
// slot that goes away waits only so long for it, and leaves it behind.
TEST_F(IdleWatcher, ASlotGoingAwayLeavesBehindAWatcherThatDoesNotEnd) {
  ASSERT_TRUE(WaitUntil([&] { return IdleNow() > 3500; }));
  std::atomic<bool> nudging{false}, released{false}, gone{false};
  IdleWatchArgs args = Args(10);
  args.nudge = [&] {
    nudging = true;
    WaitUntil([&] { return released.load(); }, 4 * testing::kPatience);
  };
  auto slot = std::make_unique<IdleWatcherSlot>();
  slot->Start(args, {});
  ASSERT_TRUE(WaitUntil([&] { return nudging.load(); }));
  slot->Stop();
  EXPECT_EQ(slot->Running(), 1) << "a watcher asked to stop counts until it has ended";
  std::jthread going([&] {
    slot.reset();
    gone = true;
  });
  struct Release {
    std::atomic<bool>& released;
    ~Release() { released = true; }
  } releaseAtEnd{released};
  EXPECT_TRUE(WaitUntil([&] { return gone.load(); })) << "the slot waits for a watcher that does not end";
  released = true;
  EXPECT_TRUE(WaitUntil([&] {
    return testing::ProcessLog().Has("RemoteControlAgent::IdleSessionTimeOut::", "[ closing idle session handler]");
  })) << "the watcher left behind ends once its nudge returns";
  EXPECT_EQ(timeouts.load(), 0);
}

// A display whose server never answers: a real Xvfb held with SIGSTOP, or a listener on the
// display's socket that reads and never writes.
class WedgedDisplay {
 public:
  explicit WedgedDisplay(const std::string& kind) {
    if (kind == "StoppedXvfb") {
      server_.emplace();
      pause_.emplace(server_->pid());
      display = server_->display();
      xauthority = server_->auth_file();
    } else {
      // The agent's main ignores SIGPIPE: a connect that writes to the listener after it went
      // gets EPIPE there, as it must here, rather than ending the test's process.
      ::signal(SIGPIPE, SIG_IGN);
      listener_.emplace();
      display = listener_->display();
    }
  }
  // Once a client is waiting for the server's answer, as far as the test can tell.
  bool Connected() const { return !listener_ || listener_->Accepted() > 0; }
  // The server answers again (or the listener goes): whatever still waits on it ends.
  void Release() {
    if (pause_) pause_->Resume();
    listener_.reset();
  }

  std::string display;
  std::string xauthority;

 private:
  std::optional<testing::XServer> server_;
  std::optional<testing::ProcessPause> pause_;
  std::optional<testing::SilentXListener> listener_;
};

// Releases the wedge when the scope ends, before the tasks declared ahead of it are joined.
struct ReleaseAtEnd {
  WedgedDisplay& wedge;
  ~ReleaseAtEnd() { wedge.Release(); }
};

class WedgedServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { testing::ProcessLog().Mark(); }
  // A watcher whose connect gives up after `connectLimit`.
  IdleWatchArgs Args(std::chrono::milliseconds connectLimit) const {
    IdleWatchArgs a;
    a.display = wedge.display;
    a.xauthority = wedge.xauthority;
    a.minutes = 10;
    a.timing.idlePoll = 50ms;
    a.timing.xConnectLimit = connectLimit;
    return a;
  }
  WedgedDisplay wedge{GetParam()};
};

TEST_P(WedgedServer, TheWatchersConnectEndsAtItsBound) {
  std::atomic<bool> ended{false};
  std::jthread watcher([&](std::stop_token st) {
    RunIdleWatcher(Args(300ms), st);
    ended = true;
  });
  ReleaseAtEnd release{wedge};
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); })) << "the watcher still waits for the server";
  const std::string log = testing::ProcessLog().Since();
  EXPECT_NE(log.find(logger::Md5Hex("RemoteControlAgent::IdleSessionTimeOut::") + " [error opening display"),
            std::string::npos)
      << log;
}

// The connects here would outlast the test: only the stop ends them.
TEST_P(WedgedServer, StartAndStopOfTheWatcherReturnWhileItsConnectWaits) {
  const auto longer = 4 * testing::kPatience;
  IdleWatcherSlot slot;
  std::atomic<int> returned{0};
  std::jthread starter, stopper;
  ReleaseAtEnd release{wedge};
  slot.Start(Args(longer), {});
  ASSERT_TRUE(WaitUntil([&] { return wedge.Connected(); }));
  starter = std::jthread([&] {
    slot.Start(Args(longer), {});
    ++returned;
  });
  EXPECT_TRUE(WaitUntil([&] { return returned.load() == 1; })) << "a start waits for the watcher before";
  stopper = std::jthread([&] {
    slot.Stop();
    ++returned;
  });
  EXPECT_TRUE(WaitUntil([&] { return returned.load() == 2; })) << "the stop waits for the watcher";
  EXPECT_TRUE(WaitUntil([&] { return slot.Running() == 0; })) << "the stop does not end the watchers' connects";
}

INSTANTIATE_TEST_SUITE_P(IdleWatcher, WedgedServer, ::testing::Values("StoppedXvfb", "SilentListener"));

// A server that answers the connection setup and nothing after it: the watcher waits for its
// first reply only as long as its limit.
TEST(IdleWatcherReplies, AServerSilentAfterTheSetupHoldsTheWatcherOnlyForTheReplyLimit) {
  testing::ProcessLog().Mark();
  std::optional<testing::SilentXListener> server(std::in_place, testing::SilentXListener::Answer::SetupOnly);
  IdleWatchArgs args;
  args.display = server->display();
  args.minutes = 10;
  args.timing.xReplyLimit = 300ms;
  std::atomic<bool> ended{false};
  std::jthread watcher([&](std::stop_token st) {
    RunIdleWatcher(args, st);
    ended = true;
  });
  struct CloseAtEnd {
    std::optional<testing::SilentXListener>& server;
    ~CloseAtEnd() { server.reset(); }
  } close{server};
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); })) << "the watcher still waits for a reply";
  const std::string log = testing::ProcessLog().Since();
  EXPECT_EQ(log.find("error opening display"), std::string::npos) << "the setup was answered\n" << log;
}

// A session whose X server is stopped, granted with an idle time-out: its user-idle watcher waits
// for the server.
class WedgedSession : public Session {
 protected:
  void SetUp() override {
    commonutils::display::ProcessDisplayEnv().Set({x.display(), x.auth_file()});
    gateway = std::make_unique<testing::StandInGateway>(IdleTimeOutGrant("10"));
    StartAgent(*gateway, Timing());
    ASSERT_TRUE(gateway->WaitForSessions(1));
    ASSERT_TRUE(WaitUntil([&] { return agent->IdleWatchersRunning() == 1; }));
  }
  void TearDown() override { commonutils::display::ProcessDisplayEnv().Set({}); }
  // The connect would outlast the test: only a stop ends it.
  static AgentTiming Timing() {
    AgentTiming t = Fast();
    t.idle.xConnectLimit = 4 * testing::kPatience;
    return t;
  }

  testing::XServer x;
  testing::ProcessPause pause{x.pid()};
};

// Neither the connection loop (a reconnect's grant, then a ping) nor the run loop (a restart of
// sharing) waits for the watcher.
TEST_F(WedgedSession, NeitherTheConnectionLoopNorTheRunLoopWaitsForTheWatcher) {
  gateway->Drop();
  ASSERT_TRUE(gateway->WaitForSessions(2));
  ASSERT_TRUE(gateway->WaitForMatch(
      [](const testing::ReceivedMessage& m) { return m.session == 2 && m.payload.starts_with("INIT"); }));
  gateway->SendText("PINGGW 2");
  EXPECT_TRUE(gateway->WaitForMatch(
      [](const testing::ReceivedMessage& m) { return m.session == 2 && m.payload == "PINGGW 2\n"; }))
      << "the second grant waits for the first watcher";

  std::atomic<bool> restarted{false};
  std::jthread restart([&] {
    agent->RestartSharing();
    restarted = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return restarted.load(); })) << "the restart of sharing waits for the watcher";
  pause.Resume();
}

// A session granted with an idle time-out on a desktop idle from the start, whose nudge does not
// return until the test lets it go: its user-idle watcher does not end at the session's stop.
class StuckWatcherSession : public Session {
 protected:
  struct Nudge {
    std::atomic<bool> running{false};
    std::atomic<bool> released{false};
  };
  void SetUp() override {
    commonutils::display::ProcessDisplayEnv().Set({x.display(), x.auth_file()});
    auto c = screen::XConnection::Open(x.display(), x.auth_file());
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(WaitUntil([&] { return ServerIdle(**c) > kIdleAtStartMs + 500; }));
    AgentTiming t = Fast();
    t.idle.idleNudge = [nudge = nudge] {
      nudge->running = true;
      WaitUntil([&] { return nudge->released.load(); }, 4 * testing::kPatience);
    };
    gateway = std::make_unique<testing::StandInGateway>(IdleTimeOutGrant("10"));
    StartAgent(*gateway, t);
    ASSERT_TRUE(gateway->WaitForSessions(1));
    ASSERT_TRUE(WaitUntil([&] { return nudge->running.load(); })) << "the watcher nudges the idle desktop";
  }
  void TearDown() override {
    nudge->released = true;
    commonutils::display::ProcessDisplayEnv().Set({});
  }

  testing::XServer x;
  std::shared_ptr<Nudge> nudge = std::make_shared<Nudge>();
};

// After the session's stop the agent counts a watcher that has not ended among its running tasks
// (so the shutdown's grace covers it), and the agent goes away without waiting for it.
TEST_F(StuckWatcherSession, AfterTheStopTheWatcherIsCountedAndTheAgentGoesAway) {
  agent->RequestStop();
  ASSERT_TRUE(WaitForExit().has_value());
  run.join();
  ASSERT_EQ(agent->IdleWatchersRunning(), 1) << "the watcher ended at the stop";
  // The session's other tasks end; the watcher stays among those counted.
  EXPECT_TRUE(WaitUntil([&] { return agent->RunningTasks() <= std::size_t{1}; })) << agent->RunningTasks();
  EXPECT_TRUE(testing::NeverWithin([&] { return agent->RunningTasks() < std::size_t{1}; }))
      << "a running watcher is not counted";
  std::atomic<bool> gone{false};
  std::jthread going([&] {
    agent.reset();
    gone = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return gone.load(); })) << "the agent waits for the watcher as it goes";
  testing::ProcessLog().Mark();
  nudge->released = true;
  EXPECT_TRUE(WaitUntil([&] {
    return testing::ProcessLog().Has("RemoteControlAgent::IdleSessionTimeOut::", "[ closing idle session handler]");
  })) << "the watcher left behind ends once its nudge returns";
}

// The connection loop starts the count when it connects; a viewer who arrives then stops it.
TEST_F(Session, AViewerArrivingAfterTheConnectStopsTheAbsenceCount) {
  auto ticks = std::make_shared<TickChannel>(0);
  AgentTiming timing = Fast();
  timing.idle.absenceTicks = ticks;
  Granted(timing);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Tick(*ticks)) << i;
  gateway->SendText(Qs("v1", "VIEWER", "UP", "Tech"));
  gateway->SendText(Qs("v1", "VIEWER", "DOWN", "Tech"));
  // Messages are handled in order: once the ping is answered, the roster has seen both.
  gateway->SendText("PINGGW 6");
  ASSERT_TRUE(gateway->WaitForMatch([](const testing::ReceivedMessage& m) { return m.payload == "PINGGW 6\n"; }));
  // The departure starts a new count from 0: 180 ticks later the session still runs.
  for (int i = 0; i < 180; ++i) ASSERT_TRUE(Tick(*ticks)) << i;
  gateway->SendText("PINGGW 7");
  ASSERT_TRUE(gateway->WaitForMatch([](const testing::ReceivedMessage& m) { return m.payload == "PINGGW 7\n"; }));
  EXPECT_TRUE(Lines(*gateway, "ATT STOP ME").empty());
  // The 181st tick of the new count ends it.
  ASSERT_TRUE(Tick(*ticks));
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_EQ(WaitLines(*gateway, "ATT STOP ME", 1), std::vector<std::string>{"ATT STOP ME SESSION_TIMEOUT\n"});
}

// The viewer the agent knew leaves with each failed connection, and the close of the count at the
// reconnect races the counter for the start that departure made: a few reconnects, then the
// viewer stays away and the count of the last connection ends the session at the limit.
TEST_F(Session, AfterReconnectsWithAViewerKnownTheAbsenceCountEndsTheSessionAtTheLimit) {
  constexpr int kConnections = 5;
  auto ticks = std::make_shared<TickChannel>(0);
  AgentTiming timing = Fast();
  timing.idle.absenceTicks = ticks;
  auto& gw = Granted(timing);
  int pings = 0;
  // Messages are handled in order: once the ping is answered, the agent has seen what came before.
  auto handled = [&](int session) {
    const std::string ping = "PINGGW " + std::to_string(++pings);
    gw.SendText(ping);
    return gw.WaitForMatch(
               [&](const testing::ReceivedMessage& m) { return m.session == session && m.payload == ping + "\n"; })
        .has_value();
  };
  for (int session = 1; session <= kConnections; ++session) {
    ASSERT_TRUE(gw.WaitForSessions(session));
    // The grant goes out when the init arrives, before anything the test sends.
    ASSERT_TRUE(gw.WaitForMatch(
        [&](const testing::ReceivedMessage& m) { return m.session == session && m.payload.starts_with("INIT"); }));
    if (session == kConnections) break;
    gw.SendText(R"(QS {"c_id":"v1","c_name":"Tech","c_role":"VIEWER","state":"UP"})");
    ASSERT_TRUE(handled(session)) << "connection " << session;
    gw.Drop();
  }
  ASSERT_TRUE(handled(kConnections));
  for (int i = 0; i < kAbsenceLimitTicks; ++i) ASSERT_TRUE(Tick(*ticks)) << "tick " << i + 1;
  ASSERT_TRUE(handled(kConnections));
  EXPECT_TRUE(Lines(gw, "ATT STOP ME").empty()) << "ended before the limit";
  ASSERT_TRUE(Tick(*ticks));
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_EQ(WaitLines(gw, "ATT STOP ME", 1), std::vector<std::string>{"ATT STOP ME SESSION_TIMEOUT\n"});
}

// A granted session with an idle time-out on a desktop already idle: the display probe nudges
// the pointer, restarts of sharing keep one watcher, which ends the session once.
TEST_F(Session, IdleTimeOutEndsTheSessionOnceWithOneWatcherAfterRestarts) {
  testing::XServer x;
  commonutils::display::ProcessDisplayEnv().Set({x.display(), x.auth_file()});
  // The probe of this layout, as a stand-in that records its arguments.
  const fs::path probeLog = app.path() / "probe.args";
  testing::WriteProgram(app.path() / "bin/panelcheck", "echo \"$@\" >> \"" + probeLog.string() + "\"");
  // Held open: the server would reset, and its idle time with it, when its last client left.
  auto watching = screen::XConnection::Open(x.display(), x.auth_file());
  ASSERT_TRUE(watching) << watching.error();
  ASSERT_TRUE(WaitUntil([&] { return ServerIdle(**watching) > 3500; }));
  AgentTiming timing = Fast();
  timing.idle.idlePoll = 50ms;
  gateway = std::make_unique<testing::StandInGateway>(IdleTimeOutGrant("0.15"));
  StartAgent(*gateway, timing);
  ASSERT_TRUE(gateway->WaitForSessions(1));
  ASSERT_TRUE(WaitUntil([&] { return agent->IdleWatchersRunning() == 1; }));
  agent->RestartSharing();
  agent->RestartSharing();
  // The watchers before end soon after each restart, well before the time-out.
  EXPECT_TRUE(WaitUntil([&] { return agent->IdleWatchersRunning() == 1; }));
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_EQ(WaitLines(*gateway, "QP2 -1 IDLE_TIMEOUT", 1),
            std::vector<std::string>{"QP2 -1 IDLE_TIMEOUT SESSION_END_CONFIRMATION\r\n"});
  EXPECT_EQ(WaitLines(*gateway, "ATT STOP ME", 1), std::vector<std::string>{"ATT STOP ME SESSION_TIMEOUT\n"});
  const std::string probe = testing::ReadAll(probeLog);
  EXPECT_TRUE(probe.starts_with("-x " + x.auth_file() + " -d " + x.display() + " -o M\n")) << probe;
  // The agent lets go of its X connections while their server still runs.
  run.join();
  agent.reset();
  commonutils::display::ProcessDisplayEnv().Set({});
}

}  // namespace
}  // namespace rc::agent
