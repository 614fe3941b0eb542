// The agent program's end with tasks still running: it ends after the grace period whatever they
// do, and what the session made for the customer does not outlive it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/commonutils/process/command_runner.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/utils/utils.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_program.hpp"
#include "testing/gated_folder.hpp"
#include "testing/gateway/file_viewer.hpp"
#include "testing/gateway/https_server.hpp"
#include "testing/gateway/participant_line.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/process_bus_environment.hpp"
#include "testing/stand_in_ui.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "testing/x_server.hpp"
#include "testing/zip_archive.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool kEndTestTrust = testing::InstallTestTrust();

// Whether the first button is down on the device XTest presses it through.
bool FirstButtonDown(const testing::XServer& x) {
  commonutils::process::RunOptions o;
  o.env = x.env();
  o.timeout = testing::kPatience;
  const auto r = commonutils::process::RunProcess({"/usr/bin/xinput", "--query-state", "Virtual core XTEST pointer"}, o);
  return r.output.find("button[1]=down") != std::string::npos;
}

// Names in `folder` that begin with `prefix`.
std::vector<std::string> NamesStarting(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  }
  return out;
}

// The agent program in UI mode (session type "normal") in a mount namespace of its own in which
// the test's folder is /tmp: the UI pipes, the private folders of the setup and of the folder
// archives, and everything the test hands the agent live there, apart from the machine's own.
// Root's home and runtime folder there are the test's too: what the agent, acting for root's
// session, makes or removes of root's (a page, the files an earlier run left) is never the
// machine's.
// The program itself is bound into that folder first: its own path may lie under the /tmp that
// the folder hides (a checkout or build folder under /tmp), and so is the private system bus's
// socket, on which root's own login session is the active one: the agent, run as root, receives
// and sends files for that session's user.
class AgentWithOwnTmp {
 public:
  explicit AgentWithOwnTmp(const testing::XServer& x) : gateway_(Granting()) {
    const fs::path bin = Root() / "app/.quvotandor/QuvoTandor/bin";
    fs::create_directories(bin);
    std::ofstream(bin / "Settings.json")
        << R"({"Key":"K","ClientID":"c7","PrimaryGateway":"localhost","WebsocketUrl":")" << gateway_.Url() << R"("})";
    // The display the agent finds: this test's server, through stand-ins of the process list and
    // of the display probe.
    fs::copy_file(x.auth_file(), Root() / "xauth");
    testing::WriteProgram(bin / "panelcheck", "[ \"$*\" = '-x /tmp/xauth -d " + x.display() + "' ] && exit 10; exit 20");
    testing::WriteProgram(Root() / "fakebin" / "ps", "echo '" + std::to_string(x.pid()) + " /usr/lib/xorg/Xorg " +
                                                         x.display() + " -auth /tmp/xauth -nolisten tcp'");
    fs::create_directories(Root() / "trust");
    fs::copy_file(std::getenv("SSL_CERT_FILE"), Root() / "trust" / "ca.pem");
    fs::create_directories(Root() / "QuvoTandor");
    ui_ = std::make_unique<testing::StandInUi>(Root() / "QuvoTandor");
    viewer_ = std::make_unique<testing::FileViewer>(gateway_);
    display_ = x.display();
  }

  const fs::path& Root() const { return tmp_.path(); }
  testing::StandInGateway& gateway() { return gateway_; }
  testing::StandInUi& ui() { return *ui_; }
  testing::FileViewer& viewer() { return *viewer_; }

  void Start() {
    const std::string pidFile = (Root() / "agent.pid").string();
    std::ofstream(Root() / "rcagent").close();  // where the program is bound
    std::ofstream(Root() / "system_bus").close();  // where the bus's socket is bound
    fs::create_directories(Root() / "roothome");  // root's home, for what the agent makes for root
    const std::string& bus = testing::ProcessBus().address();
    const std::string busSocket = bus.substr(bus.find('=') + 1);
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "\"$0\" \"$@\" & echo $! > " + pidFile + "; wait $!", "/usr/bin/unshare", "--mount",
        "--propagation", "private", "/bin/sh", "-c",
        "/usr/bin/mount --bind \"$2\" \"$1/rcagent\" && /usr/bin/mount --bind \"$3\" \"$1/system_bus\" && "
        "/usr/bin/mount --rbind \"$1\" /tmp && /usr/bin/mount --bind /tmp/roothome /root && "
        "{ [ ! -d /run/user/0 ] || /usr/bin/mount -t tmpfs -o mode=0700 tmpfs /run/user/0; } && "
        "shift 3 && exec /tmp/rcagent \"$@\"",
        "sh", Root().string(), RCAGENT_PATH, busSocket, "-productType=true", "-sessionType=normal",
        "-applicationPath=/tmp/app"};
    commonutils::process::RunOptions o;
    o.timeout = 2 * testing::kPatience;
    o.env = {"XDG_CURRENT_DESKTOP=", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/system_bus",
             "DISPLAY=" + display_, "XAUTHORITY=/tmp/xauth", "PATH=/tmp/fakebin:" + std::string(std::getenv("PATH")),
             "SSL_CERT_FILE=/tmp/trust/ca.pem", "SSL_CERT_DIR=/tmp/trust", "TMPDIR=/tmp"};
    run_ = std::async(std::launch::async, [argv, o] { return commonutils::process::RunProcess(argv, o); });
  }
  pid_t Pid() const {
    const std::string pid = testing::ReadAll(Root() / "agent.pid");
    return pid.empty() ? 0 : std::stoi(pid);
  }
  commonutils::process::RunResult Wait() { return run_.get(); }
  std::string Log() const { return testing::ReadAll(Root() / "app/.quvotandor/QuvoTandor/Logs/ktq.log"); }

  ~AgentWithOwnTmp() {
    if (run_.valid()) {
      if (const pid_t pid = Pid(); pid > 0) ::kill(pid, SIGKILL);
      run_.wait();
    }
  }

 private:
  static testing::GatewayOptions Granting() {
    testing::GatewayOptions o;
    o.handshake_reply = "SUCCEEDED\nCLIENT_ID c1\nAPP_SETTINGS {\"clipboard_settings\":1,\"notifications\":[]}";
    return o;
  }
  testing::TempDir tmp_;
  testing::StandInGateway gateway_;
  std::unique_ptr<testing::StandInUi> ui_;
  std::unique_ptr<testing::FileViewer> viewer_;
  std::string display_;
  std::future<commonutils::process::RunResult> run_;
};

enum class Ending {
  Hangup,
  HangupWithStoppedX,  // the X server does not answer at the end: no release can be done
  GatewayStop,         // the session ends while a task does not: the run loop must not wait for it
};

// A hangup or the gateway's stop while the connection loop waits for a file sender stuck in a
// read that never returns: the agent ends after the grace with that task still running. The
// archive waiting to be sent, the hidden file of a reception and the setup's folder go with it,
// the installer too, and the button a viewer held is released.
void EndWithATaskStillRunning(Ending ending) {
  const bool stoppedX = ending == Ending::HangupWithStoppedX;
  ASSERT_TRUE(kEndTestTrust);
  const testing::RootSessionUntilScopeEnd rootSession;
  testing::XServer x({.extra_args = {"-noreset"}});
  AgentWithOwnTmp agent(x);
  const fs::path& root = agent.Root();
  auto& gateway = agent.gateway();

  fs::create_directories(root / "gated");
  testing::GatedFolder gated(root / "gated", {{"big", 8 << 20}});
  if (!gated.Mounted()) GTEST_SKIP() << "no FUSE mount here: " << gated.Error();
  gated.HoldFrom("big", 0);
  fs::create_directories(root / "send");
  std::ofstream(root / "send" / "a") << std::string(100000, 'a');
  fs::create_directories(root / "received");
  const fs::path pids = root / "pids";
  testing::HttpsServer web({200, testing::ZipBytes({{"install.bin",
                                                     "#!/bin/sh\nsleep 600 &\necho $$ $! > /tmp/pids.new\n"
                                                     "mv /tmp/pids.new /tmp/pids\nwait\n",
                                                     S_IFREG | 0755}})});
  struct EndProcesses {  // should the agent leave them
    fs::path file;
    ~EndProcesses() {
      std::istringstream in(testing::ReadAll(file));
      for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
    }
  } endProcesses{pids};

  agent.Start();
  ASSERT_TRUE(gateway.WaitForSessions(1));
  ASSERT_TRUE(agent.ui().WaitForMessage("dialogPrompt samecon")) << agent.Log();
  ASSERT_TRUE(agent.ui().SendBlock("dialogResponse screenSharingApproved"));
  gateway.SendText(testing::Qs("v1", "VIEWER", "UP", "Tech", "ACTIVEX"));

  // A viewer holds the first button down.
  bool down = false;
  for (auto end = std::chrono::steady_clock::now() + testing::kPatience;
       !down && std::chrono::steady_clock::now() < end;) {
    gateway.SendText("M 10 20 16 0 1 0 1");
    down = testing::WaitUntil([&] { return FirstButtonDown(x); }, 500ms);
  }
  ASSERT_TRUE(down) << "the viewer's press did not arrive\n" << agent.Log();

  // A reception: the first of three parts is in the hidden file.
  const std::string offer = "FT PERMIT FILE v1 501 120000 r.bin\n";
  gateway.SendViewerFrame(fmt::format("QB {} FT PERMIT v1 1 1 0 {}", offer.size(), offer.size()), offer,
                          "QB END FT v1 1");
  ASSERT_TRUE(agent.ui().WaitForMessage("dialogPrompt fileTransferReceive r.bin"));
  ASSERT_TRUE(agent.ui().SendBlock("dialogResponse FTAccept " + utils::QueryEscape("/tmp/received")));
  ASSERT_TRUE(gateway.WaitForMatch(
      [](const auto& m) { return !m.text && m.payload.find("FT ID FILE 501 -1 ") != std::string::npos; }));
  gateway.SendViewerFrame("QB 40000 FT FB 501 -1 1 3 0 40000 v1", std::string(40000, 'r'), "QB END FT 501 1");
  ASSERT_TRUE(testing::WaitUntil([&] { return NamesStarting(root / "received", ".").size() == 1; }));

  // The setup, its installer running.
  ASSERT_TRUE(agent.ui().SendBlock("dialogResponse vksConfigureApproved " + web.Host() + "/a.zip"));
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(pids); })) << "the installer did not start";
  pid_t installer = 0, child = 0;
  std::istringstream(testing::ReadAll(pids)) >> installer >> child;

  // A file the viewer takes whose read never returns, then a folder archive queued behind it.
  ASSERT_TRUE(agent.ui().SendBlock("dialogResponse FileName " + utils::QueryEscape("/tmp/gated/big") + " -1"));
  ASSERT_TRUE(agent.viewer().WaitForOffers(1));
  agent.viewer().Accept("v1");
  ASSERT_TRUE(gated.WaitHeld()) << "the sender reads the file";
  ASSERT_TRUE(agent.ui().SendBlock("zip_folder FileName " + utils::QueryEscape("/tmp/send") + " v1"));
  ASSERT_TRUE(agent.viewer().WaitForOffers(2));

  ASSERT_EQ(NamesStarting(root, "rcagent-send-").size(), 1u);
  ASSERT_EQ(NamesStarting(root, "QuvoTandor-setup.").size(), 1u);
  ASSERT_TRUE(testing::ProcessRuns(installer) && testing::ProcessRuns(child));

  struct GoOn {  // a stopped X server goes on however the test ends
    pid_t server;
    ~GoOn() { ::kill(server, SIGCONT); }
  } goOn{x.pid()};
  if (stoppedX) {
    ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
  }
  const pid_t pid = agent.Pid();
  if (ending == Ending::GatewayStop) {
    gateway.SendText("STOPMEET");
  } else {
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
  }
  // The process ends but for the thread in the read, which the kernel lets go only once the read
  // is answered.
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::ProcessRuns(pid); })) << "the agent did not end";
  gated.Release();
  const auto r = agent.Wait();
  EXPECT_FALSE(r.timed_out);
  const std::string log = agent.Log();
  EXPECT_NE(log.find(logger::Md5Hex("main::") + " [ ending with tasks still running "), std::string::npos) << log;

  EXPECT_EQ(NamesStarting(root, "rcagent-send-"), std::vector<std::string>{}) << "the archive stays";
  EXPECT_EQ(NamesStarting(root / "received", ""), std::vector<std::string>{}) << "the reception's file stays";
  EXPECT_EQ(NamesStarting(root, "QuvoTandor-setup."), std::vector<std::string>{}) << "the setup's folder stays";
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::ProcessRuns(installer) && !testing::ProcessRuns(child); }))
      << "the installer stays";
  if (!stoppedX) {
    EXPECT_FALSE(FirstButtonDown(x)) << "the button stays down";
  }
}

TEST(EndWithTasksRunning, NothingOfTheSessionStaysAndAHeldButtonIsReleased) { EndWithATaskStillRunning(Ending::Hangup); }

TEST(EndWithTasksRunning, AnXServerThatDoesNotAnswerDoesNotHoldTheEnd) {
  EndWithATaskStillRunning(Ending::HangupWithStoppedX);
}

TEST(EndWithTasksRunning, TheGatewaysStopEndsTheAgentWhileATaskDoesNot) {
  EndWithATaskStillRunning(Ending::GatewayStop);
}

}  // namespace
}  // namespace rc::agent
