#pragma once
// The agent program itself, run as a process of its own in UI mode, for the tests of how it ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/commonutils/process/command_runner.hpp"
#include "remotecontrol/utils/utils.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_program.hpp"
#include "testing/gateway/file_viewer.hpp"
#include "testing/gateway/https_server.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/process_bus_environment.hpp"
#include "testing/stand_in_ui.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "testing/x_server.hpp"
#include "testing/zip_archive.hpp"

namespace rc::agent {

namespace fs = std::filesystem;

// Names in `folder` that begin with `prefix`.
inline std::vector<std::string> NamesStarting(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  }
  return out;
}

struct AgentProgramOptions {
  // "normal": the agent's files lie below its application folder. "ras": an installation that
  // runs as a system service, whose files lie at fixed places under /usr/local.
  std::string sessionType = "normal";
  std::string handshakeReply = "SUCCEEDED\nCLIENT_ID c1\nAPP_SETTINGS {\"clipboard_settings\":1,\"notifications\":[]}";
  // The viewer acknowledges the parts of the files it is sent, as a viewer does; else the test
  // does, and a file being sent waits after its first parts.
  bool viewerAcknowledges = true;
};

// The agent program in UI mode in a mount namespace of its own in which the test's folder is /tmp:
// the UI pipes, the private folders of the setup and of the folder archives, and everything the
// test hands the agent live there, apart from the machine's own. Root's home and runtime folder
// there are the test's too: what the agent, acting for root's session, makes or removes of root's
// (a page, the files an earlier run left) is never the machine's. In session type "ras" a folder
// of the test's takes the place of /usr/local, and process 1 is named "systemd".
// The program itself is bound into that folder first: its own path may lie under the /tmp that
// the folder hides (a checkout or build folder under /tmp), and so is the private system bus's
// socket, on which the test names the local user.
// The agent finds the test's X server through stand-ins of the process list and of the display
// probe. When that server runs as another user than root (a user's own server), the folder of the
// machine's X sockets is bound into the agent's /tmp as well, where the agent checks the display's
// socket, the authority file the process list names belongs to the server's owner, and that
// user's runtime folder there is an empty one: the agent reads the display's cookie with the
// owner's rights into a copy of its own.
class AgentWithOwnTmp {
 public:
  explicit AgentWithOwnTmp(const testing::XServer& x, AgentProgramOptions options = {})
      : options_(std::move(options)), gateway_(Granting(options_.handshakeReply)) {
    struct stat server {};
    if (::stat(("/proc/" + std::to_string(x.pid())).c_str(), &server) == 0) serverOwner_ = server.st_uid;
    const fs::path bin = Root() / InstallationFolder() / "QuvoTandor/bin";
    fs::create_directories(bin);
    std::ofstream(bin / "Settings.json")
        << R"({"Key":"K","ClientID":"c7","PrimaryGateway":"localhost","WebsocketUrl":")" << gateway_.Url() << R"("})";
    fs::copy_file(x.auth_file(), Root() / "xauth");
    // The probe sees a picture on this display with the file the agent reads for it: the listed
    // one, or for a user's server the agent's own copy.
    const std::string probed = UsersServer() ? "'-x /tmp/rcagent-xauth.'*'/Xauthority.'*' -d " + x.display() + "'"
                                             : "'-x /tmp/xauth -d " + x.display() + "'";
    testing::WriteProgram(bin / "panelcheck", "case \"$*\" in " + probed + ") exit 10 ;; esac; exit 20");
    testing::WriteProgram(Root() / "fakebin" / "ps", "echo '" + std::to_string(x.pid()) + " /usr/lib/xorg/Xorg " +
                                                         x.display() + " -auth /tmp/xauth -nolisten tcp'");
    if (UsersServer()) {
      fs::permissions(Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
      ::chown((Root() / "xauth").c_str(), serverOwner_, server.st_gid);
      fs::create_directories(Root() / ".X11-unix");
    }
    fs::create_directories(Root() / "trust");
    fs::copy_file(std::getenv("SSL_CERT_FILE"), Root() / "trust" / "ca.pem");
    const fs::path pipes = options_.sessionType == "ras" ? Root() / "usrlocal/.quvotandor/temp" : Root() / "QuvoTandor";
    fs::create_directories(pipes);
    ui_ = std::make_unique<testing::StandInUi>(pipes);
    viewer_ = std::make_unique<testing::FileViewer>(gateway_, options_.viewerAcknowledges);
    display_ = x.display();
  }

  const fs::path& Root() const { return tmp_.path(); }
  testing::StandInGateway& gateway() { return gateway_; }
  testing::StandInUi& ui() { return *ui_; }
  testing::FileViewer& viewer() { return *viewer_; }

  void Start() {
    const std::string pidFile = (Root() / "agent.pid").string();
    std::ofstream(Root() / "rcagent").close();     // where the program is bound
    std::ofstream(Root() / "system_bus").close();  // where the bus's socket is bound
    fs::create_directories(Root() / "roothome");   // root's home, for what the agent makes for root
    std::string before, after;
    if (UsersServer()) {
      before += "/usr/bin/mount --bind /tmp/.X11-unix \"$1/.X11-unix\" && ";
      const std::string runtime = "/run/user/" + std::to_string(serverOwner_);
      after += "{ [ ! -d " + runtime + " ] || /usr/bin/mount -t tmpfs -o mode=0700 tmpfs " + runtime + "; } && ";
    }
    if (options_.sessionType == "ras") {
      fs::create_directories(Root() / "usrlocal");
      std::ofstream(Root() / "init-name") << "systemd\n";
      after += "/usr/bin/mount --bind /tmp/usrlocal /usr/local && "
               "/usr/bin/mount --bind /tmp/init-name /proc/1/comm && ";
    }
    const std::string& bus = testing::ProcessBus().address();
    const std::string busSocket = bus.substr(bus.find('=') + 1);
    // Each step execs the next: the process whose id the file gets is the agent's.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "echo $$ > " + pidFile + " && exec \"$0\" \"$@\"", "/usr/bin/unshare", "--mount",
        "--propagation", "private", "/bin/sh", "-c",
        "/usr/bin/mount --bind \"$2\" \"$1/rcagent\" && /usr/bin/mount --bind \"$3\" \"$1/system_bus\" && " + before +
            "/usr/bin/mount --rbind \"$1\" /tmp && /usr/bin/mount --bind /tmp/roothome /root && "
            "{ [ ! -d /run/user/0 ] || /usr/bin/mount -t tmpfs -o mode=0700 tmpfs /run/user/0; } && " +
            after + "shift 3 && exec /tmp/rcagent \"$@\"",
        "sh", Root().string(), RCAGENT_PATH, busSocket, "-productType=true", "-sessionType=" + options_.sessionType,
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
  std::string Log() const {
    return testing::ReadAll(Root() / InstallationFolder() / "QuvoTandor/Logs/ktq.log");
  }

  ~AgentWithOwnTmp() {
    if (run_.valid()) {
      if (const pid_t pid = Pid(); pid > 0) ::kill(pid, SIGKILL);
      run_.wait();
    }
  }

 private:
  static testing::GatewayOptions Granting(const std::string& reply) {
    testing::GatewayOptions o;
    o.handshake_reply = reply;
    return o;
  }
  // Where the agent's settings, display probe and process log lie, below the test's folder.
  std::string InstallationFolder() const {
    return options_.sessionType == "ras" ? "usrlocal/.quvotandor" : "app/.quvotandor";
  }
  bool UsersServer() const { return serverOwner_ != 0; }

  AgentProgramOptions options_;
  testing::TempDir tmp_;
  testing::StandInGateway gateway_;
  uid_t serverOwner_ = 0;
  std::unique_ptr<testing::StandInUi> ui_;
  std::unique_ptr<testing::FileViewer> viewer_;
  std::string display_;
  std::future<commonutils::process::RunResult> run_;
};

// A viewer's file being received into `folder` (as the agent's /tmp names it): the first of its
// three parts is in the hidden file there.
inline void ReceiveFirstPart(AgentWithOwnTmp& agent, const std::string& folder) {
  auto& gateway = agent.gateway();
  const std::string offer = "FT PERMIT FILE v1 501 120000 r.bin\n";
  gateway.SendViewerFrame(fmt::format("QB {} FT PERMIT v1 1 1 0 {}", offer.size(), offer.size()), offer,
                          "QB END FT v1 1");
  ASSERT_TRUE(agent.ui().WaitForMessage("dialogPrompt fileTransferReceive r.bin"));
  ASSERT_TRUE(agent.ui().SendBlock("dialogResponse FTAccept " + utils::QueryEscape(folder)));
  ASSERT_TRUE(gateway.WaitForMatch(
      [](const auto& m) { return !m.text && m.payload.find("FT ID FILE 501 -1 ") != std::string::npos; }));
  gateway.SendViewerFrame("QB 40000 FT FB 501 -1 1 3 0 40000 v1", std::string(40000, 'r'), "QB END FT 501 1");
  const fs::path received = agent.Root() / fs::path(folder).lexically_relative("/tmp");
  ASSERT_TRUE(testing::WaitUntil([&] { return NamesStarting(received, ".").size() == 1; })) << agent.Log();
}

// The unattended setup, served by the test, whose installer (a shell and its child) stays until
// it is stopped; killed at the end should the agent leave it.
class SetupWithAnInstaller {
 public:
  explicit SetupWithAnInstaller(const fs::path& root)
      : pids_(root / "pids"),
        web_({200, testing::ZipBytes({{"install.bin",
                                       "#!/bin/sh\nsleep 600 &\necho $$ $! > /tmp/pids.new\n"
                                       "mv /tmp/pids.new /tmp/pids\nwait\n",
                                       S_IFREG | 0755}})}) {}
  ~SetupWithAnInstaller() {
    std::istringstream in(testing::ReadAll(pids_));
    for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
  }
  // The local user approves the setup; returns once its installer runs.
  void Run(AgentWithOwnTmp& agent) {
    ASSERT_TRUE(agent.ui().SendBlock("dialogResponse vksConfigureApproved " + web_.Host() + "/a.zip"));
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(pids_); })) << "the installer did not start";
    std::istringstream(testing::ReadAll(pids_)) >> installer_ >> child_;
    ASSERT_TRUE(testing::ProcessRuns(installer_) && testing::ProcessRuns(child_));
  }
  bool Ended() const {
    return testing::WaitUntil([&] { return !testing::ProcessRuns(installer_) && !testing::ProcessRuns(child_); });
  }

 private:
  fs::path pids_;
  testing::HttpsServer web_;
  pid_t installer_ = 0, child_ = 0;
};

}  // namespace rc::agent
