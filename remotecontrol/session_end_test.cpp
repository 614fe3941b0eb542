// How a session ends: on the gateway's word, on the local user's behalf after the display check,
// and what it leaves behind (the closing page, the audit log).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/commonutils/display/display_env.hpp"
#include "remotecontrol/session_fixture.hpp"
#include "testing/fake_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/process_bus_environment.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A desktop opener on PATH that records each page it is asked to open, one a line.
class FakeOpener {
 public:
  explicit FakeOpener(const fs::path& dir) : log_(dir / "opened.txt"), oldPath_(std::getenv("PATH")) {
    testing::WriteProgram(dir / "bin" / "xdg-open", "echo \"$@\" >> '" + log_.string() + "'");
    ::setenv("PATH", ((dir / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", oldPath_.c_str(), 1); }
  // The pages opened so far, after waiting up to `limit` for at least `n`.
  std::string Opened(std::size_t n, std::chrono::milliseconds limit = testing::kPatience) const {
    std::string got;
    WaitUntil(
        [&] {
          got = testing::ReadAll(log_);
          return std::count(got.begin(), got.end(), '\n') >= static_cast<long>(n);
        },
        limit);
    return got;
  }

 private:
  fs::path log_;
  std::string oldPath_;
};

constexpr const char* kGrantedWithUninstall =
    "SUCCEEDED\nCLIENT_ID c1\nFEATURES {\"permissions\":{\"features\":[\"CHAT\"]}}\n"
    "APP_SETTINGS {\"clipboard_settings\":1,\"remove_agent_after_rs\":true,\"notifications\":[]}";

class SessionEnd : public Session {
 protected:
  // The agent runs as root here: it opens the closing page as the local user, root's session, which
  // is on the display the agent serves (one no X server serves).
  void SetUp() override {
    ASSERT_TRUE(testing::ProcessBus().SystemBusIsPrivate()) << "refusing to run against a real system bus";
    served_ = commonutils::display::ProcessDisplayEnv().Get();
    commonutils::display::ProcessDisplayEnv().Set({":58", "/tmp/session-end.xauth"});
    testing::ProcessBus().ActivateUser(0, "root", ":58");
  }
  void TearDown() override {
    testing::ProcessBus().ActivateUser(0, "");
    commonutils::display::ProcessDisplayEnv().Set(served_);
  }
  commonutils::display::DisplayEnv served_;

  // A UI-mode session whose settings ask for removal after it, with its handshake over.
  testing::StandInGateway& StartWithUninstall() {
    testing::GatewayOptions o;
    o.handshake_reply = kGrantedWithUninstall;
    gateway = std::make_unique<testing::StandInGateway>(o);
    StartAgent(*gateway, Fast(), true);
    EXPECT_TRUE(gateway->WaitForSessions(1));
    EXPECT_EQ(WaitLines(*gateway, "FWD SHARING_STATUS", 1).size(), 1u) << "the handshake is over";
    return *gateway;
  }
  void StopAndJoin() {
    agent->RequestStop();
    if (run.joinable()) run.join();
    agent.reset();
  }
};

// tty and Wayland sessions cannot be shared: the agent reports why, tells the gateway that the
// customer's side ended it and stops; an X11 session whose authority failed is only reported.
TEST_F(SessionEnd, DisplayCheckAfterTheHandshake) {
  struct Case {
    const char* detection;
    const char* record;  // the event of the central log record, or none
    const char* stopLine;
  } cases[] = {
      {"tty", R"("event_code":1009,"event_message":"tty_session")", "ATT STOP ME SESSION_TTY\n"},
      {"wayland", R"("event_code":1010,"event_message":"wayland_session")", "ATT STOP ME SESSION_WAYLAND\n"},
      {"x11", R"("event_code":1011,"event_message":"xauth_error")", nullptr},
      {"notDetected", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detection);
    testing::GatewayOptions o;
    o.handshake_reply = kGranted;
    testing::StandInGateway gw(o);
    displayDetection = c.detection;
    StartAgent(gw);
    ASSERT_TRUE(gw.WaitForSessions(1));
    if (c.stopLine) {
      ASSERT_TRUE(WaitForExit().has_value()) << "the session ends by itself";
      EXPECT_EQ(WaitLines(gw, "ATT STOP ME", 1), std::vector<std::string>{c.stopLine});
    } else {
      // Served: the state lines after the handshake, then a ping is answered.
      ASSERT_FALSE(WaitLines(gw, "FWD SHARING_STATUS", 1).empty());
      gw.SendText("PINGGW served");
      EXPECT_EQ(WaitLines(gw, "PINGGW", 1), std::vector<std::string>{"PINGGW served\n"}) << "the session goes on";
      EXPECT_TRUE(Lines(gw, "ATT STOP ME").empty());
    }
    const auto records = c.record ? WaitLines(gw, "QP3 PUSH_TO_LOGS", 1) : Lines(gw, "QP3 PUSH_TO_LOGS");
    if (c.record) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_NE(records[0].find(c.record), std::string::npos) << records[0];
      EXPECT_NE(records[0].find(R"("session_id":"K1")"), std::string::npos) << records[0];
    } else {
      EXPECT_TRUE(records.empty());
    }
    StopAndJoin();
  }
}

// The gateway ends the session: the closing page opens once, nothing is sent back, and with
// removal after the session the agent's files go but the audit log stays.
TEST_F(SessionEnd, GatewayStopOpensThePageOnceAndUninstallKeepsTheAuditLog) {
  FakeOpener opener(app.path() / "opener");
  privatePipes = true;
  const fs::path home = app.path();
  fs::create_directories(home / ".quvotandor" / "QuvoTandor" / "bin");
  std::ofstream(home / ".quvotandor" / "quvoKTQSessionAudit.log") << "audit\n";
  fs::create_directories(home / ".local" / "share" / "applications");
  std::ofstream(home / ".local" / "share" / "applications" / "tandor.desktop") << "[Desktop Entry]\n";

  auto& gw = StartWithUninstall();
  gw.SendText(R"(APPSERVER_NOTIFICATION {"msg_id":1,"url":"https://example.invalid/bye"})");
  gw.SendText("ATT STOP NOW Technician ended the session");
  ASSERT_TRUE(WaitForExit().has_value());

  EXPECT_EQ(opener.Opened(1), "https://example.invalid/bye\n");
  // A window for a second opening, which must not come (it would come from the same moment).
  std::this_thread::sleep_for(testing::kQuietWindow);
  EXPECT_EQ(opener.Opened(1), "https://example.invalid/bye\n") << "opened once";
  EXPECT_TRUE(Lines(gw, "ATT STOP ME").empty()) << "the gateway ended it: nothing is sent back";
  EXPECT_EQ(testing::ReadAll(home / ".quvotandor" / "quvoKTQSessionAudit.log"), "audit\n");
  EXPECT_FALSE(fs::exists(home / ".quvotandor" / "QuvoTandor"));
  EXPECT_FALSE(fs::exists(home / ".local" / "share" / "applications" / "tandor.desktop"));
}

// Removal after the session works on the installation folder itself: a link in its place, or a
// link inside it, is removed at most, and what it points to stays whole.
TEST_F(SessionEnd, GatewayStopUninstallNeverFollowsALink) {
  struct Case {
    const char* name;
    bool rootIsLink;  // else the root is a folder holding links
  } cases[] = {{"the installation folder is a link", true}, {"links inside the installation folder", false}};
  const fs::path root = app.path() / ".quvotandor";
  const fs::path elsewhere = app.path() / "elsewhere";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);  // a link is removed, not followed
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere / "sub");
    std::ofstream(elsewhere / "precious") << "p";
    std::ofstream(elsewhere / "sub" / "deeper") << "d";

    auto& gw = StartWithUninstall();
    // The local user changes the installation folder while the session runs.
    if (c.rootIsLink) {
      fs::remove_all(root);
      fs::create_directory_symlink(elsewhere, root);
    } else {
      fs::create_directory_symlink(elsewhere, root / "linked");
      fs::create_directory_symlink(elsewhere, root / "QuvoTandor" / "bin" / "linked");
    }
    gw.SendText("ATT STOP NOW Technician ended the session");
    ASSERT_TRUE(WaitForExit().has_value());

    EXPECT_EQ(testing::ReadAll(elsewhere / "precious"), "p");
    EXPECT_EQ(testing::ReadAll(elsewhere / "sub" / "deeper"), "d");
    if (!c.rootIsLink) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / "QuvoTandor"))) << "the agent's own files still go";
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linked")));
    }
    StopAndJoin();
  }
}

// Removal after the session takes the desktop entry out of the home's applications folder only
// through folders that are no links and that belong to the agent's user or the desktop user, while
// that user's session is on the display served: a link on the way, a folder of a third user, or the
// desktop user's folders while its session is on another display keep the file wherever it lies,
// and the log says why.
TEST_F(SessionEnd, GatewayStopRemovesTheDesktopEntryOnlyThroughTheUsersOwnFolders) {
  constexpr uid_t kNobody = 65534, kThirdUser = 4000123;
  const fs::path home = app.path();
  const fs::path local = home / ".local", share = local / "share", applications = share / "applications";
  const fs::path elsewhere = app.path() / "elsewhere";
  const auto chownAll = [](std::initializer_list<fs::path> paths, uid_t uid) {
    for (const auto& p : paths) ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    fs::path kept;  // where the entry stays; none: it is removed
    std::string session = ":58";  // the display of the desktop user's session
    std::string why = "error removing desktop file";
  } cases[] = {
      {"the desktop user's folders", [&] { chownAll({local, share, applications}, kNobody); }, {}},
      {"the desktop user's folders, its session on another display",
       [&] { chownAll({local, share, applications}, kNobody); }, applications / "tandor.desktop", ":63",
       "not acting for the desktop user nobody: its session is on display :63, the display served is :58"},
      {"a linked applications folder",
       [&] {
         fs::remove_all(applications);
         fs::create_directory_symlink(elsewhere, applications);
       },
       elsewhere / "tandor.desktop"},
      {"a linked .local",
       [&] {
         fs::create_directories(elsewhere / "share" / "applications");
         std::ofstream(elsewhere / "share" / "applications" / "tandor.desktop") << "[Desktop Entry]\n";
         fs::remove_all(local);
         fs::create_directory_symlink(elsewhere, local);
       },
       elsewhere / "share" / "applications" / "tandor.desktop"},
      {"a third user's applications folder", [&] { chownAll({applications}, kThirdUser); },
       applications / "tandor.desktop"},
      {"a third user's home", [&] { chownAll({home}, kThirdUser); }, applications / "tandor.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LocalUserUntilScopeEnd desktop(kNobody, "nobody", c.session, ":58");
    ASSERT_EQ(::lchown(home.c_str(), 0, 0), 0);
    fs::remove_all(local);
    fs::remove_all(elsewhere);
    fs::create_directories(applications);
    std::ofstream(applications / "tandor.desktop") << "[Desktop Entry]\n";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "tandor.desktop") << "[Desktop Entry]\n";

    auto& gw = StartWithUninstall();
    c.arrange();
    testing::LogCapture log;
    log.Mark();
    gw.SendText("ATT STOP NOW Technician ended the session");
    ASSERT_TRUE(WaitForExit().has_value());
    ASSERT_EQ(::lchown(home.c_str(), 0, 0), 0);
    if (c.kept.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(applications / "tandor.desktop")));
    } else {
      EXPECT_TRUE(fs::exists(c.kept)) << "removed through " << c.what;
      EXPECT_NE(log.Since().find(c.why), std::string::npos) << log.Since();
    }
    StopAndJoin();
  }
}

// A newer agent took over: this one leaves quietly, with no page and nothing sent.
TEST_F(SessionEnd, NewAgentStartedEndsQuietly) {
  FakeOpener opener(app.path() / "opener");
  auto& gw = Granted();
  gw.SendText(R"(APPSERVER_NOTIFICATION {"msg_id":1,"url":"https://example.invalid/bye"})");
  gw.SendText("ATT STOP NOW NEW AGENT STARTED");
  ASSERT_TRUE(WaitForExit().has_value());
  EXPECT_EQ(opener.Opened(1, testing::kQuietWindow), "") << "no page within the window";
  EXPECT_TRUE(Lines(gw, "ATT STOP ME").empty());
}

}  // namespace
}  // namespace rc::agent
