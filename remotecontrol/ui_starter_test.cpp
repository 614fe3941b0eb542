// The UI starter against the private bus's mocked login manager, with a stand-in UI program.

#include "remotecontrol/ui_starter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/commonutils/process/pipe_writer.hpp"
#include "testing/dbus_fixture.hpp"
#include "testing/fake_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/stand_in_ui.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NeverWithin;
using testing::WaitUntil;

constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";
constexpr const char* kSessionSignalTag = "main::handleSessionSignal::";
constexpr auto kSignalGap = 200ms;

// Both subscriptions are made, the session's last.
bool Subscribed(testing::LogCapture& log) {
  return log.Has("Utilites::DbusMonitorSession::", "[  Call to Dbus session]");
}

// How many log lines with this tag and these values came since the mark.
std::size_t LogLines(testing::LogCapture& log, const std::string& tag, const std::string& values) {
  const std::string text = log.Since();
  const std::string line = logger::Md5Hex(tag) + " " + values + "\n";
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
  return n;
}

class UiStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = &testing::ProcessBus();
    ASSERT_TRUE(bus->SystemBusIsPrivate()) << "refusing to run against a real system bus";
    bus->Reset();
    ASSERT_EQ(::mkfifo((dir.path() / "Status").c_str(), 0600), 0);
    // The stand-in UI program notes each start with its arguments; while "stay" exists it runs
    // until the agent writes to its pipe, and notes what it read.
    const std::string d = dir.path().string();
    program = testing::WriteProgram(dir.path() / "ui",
                                    "echo \"$@\" >> '" + d + "/runs'\n"
                                    "echo 'some output'\n"
                                    "if [ -e '" + d + "/stay' ]; then read -r line < '" + d + "/Status';"
                                    " echo \"got:$line\" >> '" + d + "/runs'; fi");
  }

  std::unique_ptr<UiStarter> Start() {
    Options o;
    o.isRolechange = "0";
    o.version = "64";
    o.isDemoSession = "false";
    o.isDemoTech = "false";
    o.sessionType = "ras";
    o.email = "cust@example.com";
    UiStarterConfig c;
    c.commandLine = AgentUiCommandLine(program.string(), o);
    c.statusPipe = (dir.path() / "Status").string();
    c.restartDelay = 50ms;
    return std::make_unique<UiStarter>(c, uiStart, stop);
  }

  // Starts a UI that never reads its pipe and runs until "gone" exists, in a user's session, and
  // waits until the login signals are followed.
  void StartAUiThatNeverReads(testing::LogCapture& log, std::unique_ptr<UiStarter>& starter) {
    const std::string d = dir.path().string();
    program = testing::WriteProgram(dir.path() / "ui", "echo \"$@\" >> '" + d + "/runs'\n"
                                                      "while [ ! -e '" + d + "/gone' ]; do sleep 0.05; done");
    bus->AddSession("c2", "seat0", 1000, "alice", true);
    starter = Start();
    ASSERT_TRUE(WaitUntil([&] { return starter->UiRunning(); }));
    ASSERT_TRUE(WaitUntil([&] { return Subscribed(log); })) << "the login signals are not followed yet";
  }

  std::vector<std::string> Runs() {
    std::ifstream in(dir.path() / "runs");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::size_t Starts() {
    std::size_t n = 0;
    for (const auto& r : Runs()) n += !r.starts_with("got:");
    return n;
  }
  void NewSession(const std::string& id, uint32_t uid, const std::string& user) {
    bus->AddSession(id, "seat0", uid, user, true);
    bus->EmitSignal(testing::DbusFixture::kManager, kManagerIface, "SessionNew");
  }

  testing::DbusFixture* bus = nullptr;
  testing::TempDir dir;
  fs::path program;
  std::shared_ptr<queue::Channel<bool>> uiStart = std::make_shared<queue::Channel<bool>>(5);
  std::shared_ptr<queue::Channel<bool>> stop = std::make_shared<queue::Channel<bool>>(3);
};

TEST_F(UiStarterTest, AClosedUiIsStartedAgainWithTheSameCommandLine) {
  bus->AddSession("c2", "seat0", 1000, "alice", true);
  auto starter = Start();
  ASSERT_TRUE(WaitUntil([&] { return Starts() >= 2; }));
  const auto runs = Runs();
  EXPECT_EQ(runs[0], "-r 0 -v 64 -d false -t false -u ras -s cust@example.com -p /tmp");
  EXPECT_EQ(runs[1], runs[0]);
  EXPECT_EQ(starter->LastSessionId(), "c2");
}

TEST_F(UiStarterTest, NoUiWhileTheGreeterShows) {
  bus->AddSession("c1", "seat0", 120, "gdm", true);
  auto starter = Start();
  EXPECT_TRUE(NeverWithin([&] { return Starts() > 0; })) << "a start under the greeter";
  // A user logs in: the UI comes up in the user's session.
  NewSession("c5", 1000, "alice");
  ASSERT_TRUE(WaitUntil([&] { return Starts() >= 1; }));
  EXPECT_EQ(starter->LastSessionId(), "c5");
}

TEST_F(UiStarterTest, GreeterClosesTheUiAndASessionSwitchStartsItAnew) {
  std::ofstream(dir.path() / "stay");
  bus->AddSession("c2", "seat0", 1000, "alice", true);
  auto starter = Start();
  // Running, and the program has noted its start.
  ASSERT_TRUE(WaitUntil([&] { return starter->UiRunning() && Runs().size() == 1; }));

  // Lock and unlock of the same session leave the UI alone.
  bus->EmitSignal("/org/freedesktop/login1/session/c2", "org.freedesktop.login1.Session", "Lock");
  bus->EmitSignal("/org/freedesktop/login1/session/c2", "org.freedesktop.login1.Session", "Unlock");
  EXPECT_TRUE(NeverWithin([&] { return !starter->UiRunning() || Runs().size() != 1; })) << "lock and unlock touched the UI";

  // The greeter takes the screen: the UI is told to close and is not started again.
  NewSession("c3", 120, "gdm");
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() >= 2; }));
  EXPECT_EQ(Runs()[1], "got:exit");
  EXPECT_TRUE(WaitUntil([&] { return !starter->UiRunning(); }));
  EXPECT_TRUE(NeverWithin([&] { return Starts() != 1; })) << "started again under the greeter";

  // Another user's session: the UI starts there, with that session remembered.
  NewSession("c4", 1001, "bob");
  ASSERT_TRUE(WaitUntil([&] { return Starts() >= 2; }));
  EXPECT_TRUE(WaitUntil([&] { return starter->LastSessionId() == "c4"; }));
  // Ending the agent ends the UI it started.
  starter.reset();
}

// Any other login signal while the greeter shows tells the running UI to close.
TEST_F(UiStarterTest, OtherLoginSignalsCloseTheUiUnderTheGreeter) {
  std::ofstream(dir.path() / "stay");
  bus->AddSession("c2", "seat0", 1000, "alice", true);
  auto starter = Start();
  ASSERT_TRUE(WaitUntil([&] { return starter->UiRunning(); }));
  bus->EmitSignal(testing::DbusFixture::kManager, kManagerIface, "PrepareForSleep");
  EXPECT_TRUE(NeverWithin([&] { return !starter->UiRunning(); })) << "no greeter: the UI stays";
  bus->AddSession("c3", "seat0", 120, "lightdm", true);  // no signal of its own
  bus->EmitSignal(testing::DbusFixture::kManager, kManagerIface, "PrepareForSleep");
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() >= 2; }));
  EXPECT_EQ(Runs()[1], "got:exit");
  EXPECT_TRUE(NeverWithin([&] { return Starts() != 1; })) << "not started again while the greeter shows";
}

// A UI that ends without reading the "exit" meant for it does not pass it on: the next UI would
// close as soon as it opens its pipe.
TEST_F(UiStarterTest, AnExitForAnEndedUiNeverReachesTheNextOne) {
  testing::LogCapture log;
  const std::string d = dir.path().string();
  // The first UI never reads its pipe and ends once "gone" exists; the next ones note the first
  // message they read.
  program = testing::WriteProgram(dir.path() / "ui",
                                  "n=$(cat '" + d + "/runs' 2>/dev/null | wc -l)\n"
                                  "echo \"$@\" >> '" + d + "/runs'\n"
                                  "if [ \"$n\" = 0 ]; then\n"
                                  "  while [ ! -e '" + d + "/gone' ]; do sleep 0.05; done; exit 0\n"
                                  "fi\n"
                                  "read -r line < '" + d + "/Status'; echo \"got:$line\" >> '" + d + "/runs'");
  bus->AddSession("c2", "seat0", 1000, "alice", true);
  auto starter = Start();
  ASSERT_TRUE(WaitUntil([&] { return starter->UiRunning(); }));
  ASSERT_TRUE(WaitUntil([&] { return log.Has("Utilites::DbusMonitorSession::", "[  Call to Dbus session]"); }))
      << "the login signals are not followed yet";

  // The greeter takes the screen: the UI is told to close. Signals are handled one at a time, so
  // once the next one is logged the "exit" is written or waiting for its reader. The next one is
  // sent once the first is taken: before, it would find no room and be dropped.
  bus->AddSession("c3", "seat0", 120, "gdm", true);
  bus->EmitSignal(testing::DbusFixture::kManager, kManagerIface, "PrepareForSleep");
  ASSERT_TRUE(WaitUntil([&] { return log.Has("main::handleSignal::", "[ closing Ui]"); })) << log.Since();
  bus->EmitSignal("/org/freedesktop/login1/session/c2", "org.freedesktop.login1.Session", "Lock");
  ASSERT_TRUE(WaitUntil([&] {
    return log.Has("main::handleSessionSignal::", "[Lock Screen or new deleted session]");
  })) << log.Since();

  // That UI ends by itself; a user logs in and the next UI starts.
  std::ofstream(dir.path() / "gone");
  ASSERT_TRUE(WaitUntil([&] { return !starter->UiRunning(); }));
  NewSession("c4", 1001, "bob");
  ASSERT_TRUE(WaitUntil([&] { return Starts() >= 2; }));

  // The first message the new UI reads is the agent's next line.
  EXPECT_TRUE(commonutils::process::WritePipeWithTimeout("blockInput", (dir.path() / "Status").string(), 30s));
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() >= 3; }));
  EXPECT_EQ(Runs()[2], "got:blockInput");
}

// A log-out or a lock that brings up the login greeter closes the running UI, which then stays
// closed while the greeter shows.
TEST_F(UiStarterTest, ALogOutOrLockToTheGreeterClosesTheUi) {
  testing::LogCapture log;
  struct Case {
    const char* what;
    std::string path;
    std::string iface;
    const char* member;
  };
  const Case cases[] = {
      {"log-out, the session is removed", testing::DbusFixture::kManager, kManagerIface, "SessionRemoved"},
      {"log-out, the user is removed", testing::DbusFixture::kManager, kManagerIface, "UserRemoved"},
      {"the session is locked", "/org/freedesktop/login1/session/c2", kSessionIface, "Lock"},
  };
  std::ofstream(dir.path() / "stay");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bus->Reset();
    fs::remove(dir.path() / "runs");
    log.Mark();
    bus->AddSession("c2", "seat0", 1000, "alice", true);
    auto starter = Start();
    ASSERT_TRUE(WaitUntil([&] { return starter->UiRunning() && Runs().size() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return Subscribed(log); })) << "the login signals are not followed yet";

    bus->AddSession("c3", "seat0", 120, "gdm", true);  // the greeter takes the screen
    bus->EmitSignal(c.path, c.iface, c.member);
    if (!WaitUntil([&] { return Runs().size() >= 2; })) {
      ADD_FAILURE() << "the UI was not told to close\n" << log.Since();
      continue;
    }
    EXPECT_EQ(Runs()[1], "got:exit");
    EXPECT_TRUE(WaitUntil([&] { return !starter->UiRunning(); }));
    EXPECT_TRUE(NeverWithin([&] { return Starts() != 1; })) << "started again under the greeter";
  }
}

// Signals keep being taken while the greeter's "exit" waits for a UI that does not read its pipe.
TEST_F(UiStarterTest, SignalsThatFollowTheGreetersExitAreAllHandled) {
  testing::LogCapture log;
  std::unique_ptr<UiStarter> starter;
  ASSERT_NO_FATAL_FAILURE(StartAUiThatNeverReads(log, starter));
  bus->AddSession("c3", "seat0", 120, "gdm", true);
  bus->EmitSignal(testing::DbusFixture::kManager, kManagerIface, "PrepareForSleep");
  ASSERT_TRUE(WaitUntil([&] { return log.Has("main::handleSignal::", "[ closing Ui]"); })) << log.Since();
  log.Mark();
  // A subscription holds one signal: they come a little apart, so that a task that only hands
  // them on takes each before the next, while the "exit" still waits for its reader (up to 1 s).
  for (const char* member : {"SessionRemoved", "UserRemoved", "SessionNew", "UserNew"}) {
    bus->EmitSignal(testing::DbusFixture::kManager, kManagerIface, member);
    std::this_thread::sleep_for(kSignalGap);
  }
  EXPECT_TRUE(WaitUntil([&] {
    return LogLines(log, kSessionSignalTag, "[Lock Screen or new deleted session]") == 2 &&
           LogLines(log, kSessionSignalTag, "[New session or Unlock screen]") == 2;
  })) << log.Since();
  std::ofstream(dir.path() / "gone");
}

// A new session of the greeter makes both the greeter check and the session check close the UI:
// it is told once, so that two lines never reach it as one read.
TEST_F(UiStarterTest, TheUiIsToldToCloseOnce) {
  const std::string d = dir.path().string();
  // This UI goes on reading its pipe, noting every message, until the agent ends it.
  program = testing::WriteProgram(dir.path() / "ui", "echo \"$@\" >> '" + d + "/runs'\n"
                                                    "while :; do line=''; read -r line < '" + d + "/Status';"
                                                    " echo \"got:$line\" >> '" + d + "/runs'; done");
  testing::LogCapture log;
  bus->AddSession("c2", "seat0", 1000, "alice", true);
  auto starter = Start();
  ASSERT_TRUE(WaitUntil([&] { return starter->UiRunning(); }));
  ASSERT_TRUE(WaitUntil([&] { return Subscribed(log); })) << "the login signals are not followed yet";
  NewSession("c3", 120, "gdm");
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() >= 2; }));
  EXPECT_EQ(Runs()[1], "got:exit");
  EXPECT_TRUE(NeverWithin([&] { return Runs().size() > 2; })) << "told again: " << Runs().back();
}

// An "exit" the pipe's writer could not take (no Status pipe yet) does not count as told: the
// next greeter check tells the UI, once its pipe is there.
TEST_F(UiStarterTest, AnExitThatFoundNoPipeIsWrittenAtTheNextCheck) {
  testing::LogCapture log;
  fs::remove(dir.path() / "Status");
  std::unique_ptr<UiStarter> starter;
  ASSERT_NO_FATAL_FAILURE(StartAUiThatNeverReads(log, starter));
  bus->AddSession("c3", "seat0", 120, "gdm", true);
  bus->EmitSignal(testing::DbusFixture::kManager, kManagerIface, "PrepareForSleep");
  ASSERT_TRUE(WaitUntil([&] { return log.Since().find(" cannot open pipe ") != std::string::npos; })) << log.Since();

  // The UI opens its pipe late; the next signal finds it.
  testing::StandInUi ui(dir.path());
  log.Mark();
  bus->EmitSignal(testing::DbusFixture::kManager, kManagerIface, "PrepareForSleep");
  ASSERT_TRUE(WaitUntil([&] { return log.Has("main::handleSignal::", "[ closing Ui]"); })) << log.Since();
  EXPECT_TRUE(ui.WaitForMessage("exit")) << "the UI was never told to close\n" << log.Since();
  std::ofstream(dir.path() / "gone");
}

TEST(ParentWatchTest, ReportsOnlyOnceTheParentHasChanged) {
  auto exitQueue = std::make_shared<queue::Channel<bool>>(1);
  {
    ParentWatch same(::getppid(), exitQueue, 20ms);
    // A window for a report that must not come.
    EXPECT_FALSE(exitQueue->recv_for({}, testing::kQuietWindow)) << "the parent is still there";
  }
  // A saved id that a live process holds now, but not this process's parent: the parent has gone
  // and its id was reused.
  ParentWatch gone(::getpid(), exitQueue, 20ms);
  EXPECT_EQ(exitQueue->recv_for({}, testing::kPatience), std::optional<bool>(true));
}

}  // namespace
}  // namespace rc::agent
