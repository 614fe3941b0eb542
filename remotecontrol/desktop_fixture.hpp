#pragma once
// Whole sessions with a desktop: the stand-in gateway plays the viewers, the stand-in UI owns the
// pipes, fake desktop tools sit first on the search path, and the private system bus names the
// local user.

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/process/pipe_writer.hpp"
#include "remotecontrol/approval_state.hpp"
#include "remotecontrol/session_fixture.hpp"
#include "testing/dbus_fixture.hpp"
#include "testing/process_bus_environment.hpp"
#include "testing/stand_in_ui.hpp"

namespace rc::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake tools' folder, first on the search path. Set before any thread starts: the
// environment must not change while other threads read it.
inline const fs::path& FakeBin() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("rc-desktop-bin." + std::to_string(::getpid()));
    fs::create_directories(d);
    ::setenv("PATH", (d.string() + ":/usr/bin:/bin").c_str(), 1);
    return d;
  }();
  return dir;
}
inline const bool kFakeBinReady = !FakeBin().empty();

class RemoveFakeBin : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(FakeBin(), ec);
  }
};
inline const auto* const kRemoveFakeBin = ::testing::AddGlobalTestEnvironment(new RemoveFakeBin);

using testing::ActivateLocalUser;

// The private system bus is this program's system bus before any test starts a thread, and root's
// login session is the active one: the agent, run as root here, starts the programs it opens for
// the local user as that session's user. The agent has a supplementary group of root's, which no
// program started as another user may keep.
class LocalUserOfRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    const gid_t rootGroup = 0;
    ASSERT_EQ(::setgroups(1, &rootGroup), 0);
    ActivateLocalUser(0, "root");
  }
};
inline const auto* const kLocalUserOfRoot = ::testing::AddGlobalTestEnvironment(new LocalUserOfRoot);

// A display no X server serves, with an authority file that is not there.
inline const commonutils::display::DisplayEnv kStandInDisplay{":58", "/tmp/desktop-user.xauth"};

// The agent serves `display`, and root's login session, the active one, is on it: an agent that
// runs as root starts nothing for the local user on a display that is not that user's.
inline void ServeDisplay(const commonutils::display::DisplayEnv& display) {
  commonutils::display::ProcessDisplayEnv().Set(display);
  ActivateLocalUser(0, "root", display.display);
}

// A folder other users can enter and read, for programs that run as another user.
inline void OpenToOthers(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

class Desktop : public Session {
 public:
  Desktop() { privatePipes = true; }

  // A UI-mode session whose UI is the stand-in; `approved` leaves an approval of this session key
  // from earlier, so the session needs no answer from the local user.
  void StartUiSession(const std::string& reply, bool approved) {
    ui = std::make_unique<testing::StandInUi>(app.path());
    if (approved) {
      const std::string config = SetPath("normal", app.path().string(), true).approvalConfig;
      fs::create_directories(fs::path(config).parent_path());
      std::ofstream(config) << ApprovalConfigText("K1");
    }
    testing::GatewayOptions o;
    o.handshake_reply = reply;
    gateway = std::make_unique<testing::StandInGateway>(o);
    StartAgent(*gateway, Fast(), true);
    ASSERT_TRUE(gateway->WaitForSessions(1));
  }

  // Everything the dispatcher was handed before now has been handled: the gateway chain answers
  // pings in every state of the session, one message at a time.
  void Settle() {
    const std::string ping = "PINGGW settle-" + std::to_string(++settles_);
    gateway->SendText(ping);
    ASSERT_TRUE(gateway->WaitForMatch([&](const testing::ReceivedMessage& m) { return m.payload == ping + "\n"; }));
  }

  // The UI messages starting with `prefix`, once every message the agent wrote before has
  // arrived (all writes to one pipe keep their order).
  std::vector<std::string> UiMessages(const std::string& prefix) {
    Settle();
    const std::string mark = ui->NewMarker();
    EXPECT_TRUE(commonutils::process::WritePipeWithTimeout(mark, Paths().agentToUiPipe, 30s));
    EXPECT_TRUE(ui->WaitForMessage(mark, 30s));
    return ui->MessagesStartingWith(prefix);
  }

  std::vector<std::string> BinaryAtGateway() {
    Settle();
    std::vector<std::string> out;
    for (const auto& m : gateway->Received())
      if (!m.text) out.push_back(m.payload);
    return out;
  }
  // The clipboard's frames alone: the shared screen's frames come whenever its writer sends one.
  std::vector<std::string> ClipboardFramesAtGateway() {
    auto frames = BinaryAtGateway();
    std::erase_if(frames, [](const std::string& f) { return f.substr(0, f.find('\n')).find(" CL TXT ") == std::string::npos; });
    return frames;
  }

  // The agent goes before the X server it was given.
  void TearDown() override {
    if (agent) agent->RequestStop();
    if (run.joinable()) run.join();
    agent.reset();
    xvfb.reset();
  }

  std::unique_ptr<testing::XServer> xvfb;
  std::unique_ptr<testing::StandInUi> ui;
  int settles_ = 0;
};

}  // namespace rc::agent
