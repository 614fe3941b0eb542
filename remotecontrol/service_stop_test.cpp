// The agent program ended the way a service manager or a terminal ends a program (SIGTERM, SIGINT),
// and by its own stop of its service at the end of a session that removes it: the session ends in
// order, as at a hangup, and nothing the session made stays.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/logger/logger.hpp"
#include "remotecontrol/agent_program_fixture.hpp"
#include "remotecontrol/utils/utils.hpp"
#include "testing/fake_program.hpp"
#include "testing/gateway/participant_line.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/process_bus_environment.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "testing/x_server.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;

const bool kServiceStopTrust = testing::InstallTestTrust();

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// An X server of the user nobody's own: Xvfb run as that user, the authority file the fixture
// made for it handed to that user first.
testing::XServerOptions UsersOwnServer(const testing::TempDir& bin) {
  const fs::path server = testing::WriteProgram(
      bin.path() / "Xvfb",
      "prev=\n"
      "for a; do\n"
      "  if [ \"$prev\" = -auth ]; then /bin/chown 65534:65534 \"$a\" && /bin/chmod o+x \"${a%/*}\" || exit 1; fi\n"
      "  prev=$a\n"
      "done\n"
      "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/Xvfb \"$@\"");
  return {.binary = server.string(), .extra_args = {"-noreset"}};
}

// The user nobody is the local user, its login session on `display`, until this goes; then none.
class NobodysSession {
 public:
  explicit NobodysSession(const std::string& display) { testing::ActivateLocalUser(kNobody, "nobody", display); }
  ~NobodysSession() { testing::ActivateLocalUser(0, ""); }
  NobodysSession(const NobodysSession&) = delete;
  NobodysSession& operator=(const NobodysSession&) = delete;
};

bool LogHas(const std::string& log, const std::string& tag, const std::string& values) {
  return log.find(logger::Md5Hex(tag) + " [" + values + "]") != std::string::npos;
}

// The agent's process ended by itself with status 0, after its orderly end: the shutdown ran and
// no task was left behind.
void EndedInOrder(const commonutils::process::RunResult& r, const std::string& log) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0) << "the agent was ended by a signal: " << r.error;
  EXPECT_EQ(r.status, 0) << r.error;
  EXPECT_TRUE(LogHas(log, "main::", "Exiting agent")) << log;
  EXPECT_TRUE(LogHas(log, "RemoteControlAgent::stopAllGoRoutine::", " sending stop to all tasks")) << log;
  EXPECT_EQ(log.find(logger::Md5Hex("main::") + " [ ending with tasks still running "), std::string::npos)
      << "a task did not end with the session\n" << log;
}

struct EndingSignal {
  int number;
  const char* caught;  // what the agent logs for it
};

// A stop of the agent's service or of the machine (SIGTERM), or an interrupt from a terminal
// (SIGINT), in the middle of a session on a user's own X server: the agent ends the session in
// order, and its copy of the server's cookie, a folder archive being sent, the hidden file of a
// reception and the setup's private folder go, the installer too.
void EndBySignalInTheMiddleOfASession(const EndingSignal& ending) {
  ASSERT_TRUE(kServiceStopTrust);
  testing::TempDir serverBin;
  testing::XServer x(UsersOwnServer(serverBin));
  const NobodysSession desktop(x.display());
  AgentWithOwnTmp agent(x, {.viewerAcknowledges = false});
  const fs::path& root = agent.Root();
  auto& gateway = agent.gateway();
  // The local user's folders: one to send, one to receive into.
  fs::create_directories(root / "send");
  std::ofstream(root / "send" / "a") << std::string(8 * 40000, 'a');
  fs::create_directories(root / "received");
  ASSERT_EQ(::chown((root / "received").c_str(), kNobody, kNogroup), 0);
  SetupWithAnInstaller setup(root);

  agent.Start();
  ASSERT_TRUE(gateway.WaitForSessions(1));
  const auto copies = NamesStarting(root, "rcagent-xauth.");
  ASSERT_EQ(copies.size(), 1u) << "the agent reads the user's server's cookie from a copy of its own\n" << agent.Log();
  ASSERT_FALSE(NamesStarting(root / copies[0], "Xauthority.").empty());
  ASSERT_TRUE(agent.ui().WaitForMessage("dialogPrompt samecon")) << agent.Log();
  ASSERT_TRUE(agent.ui().SendBlock("dialogResponse screenSharingApproved"));
  gateway.SendText(testing::Qs("v1", "VIEWER", "UP", "Tech", "ACTIVEX"));

  ASSERT_NO_FATAL_FAILURE(ReceiveFirstPart(agent, "/tmp/received"));
  // A folder's archive being sent: its first parts went out, and the rest waits for the viewer.
  ASSERT_TRUE(agent.ui().SendBlock("zip_folder FileName " + utils::QueryEscape("/tmp/send") + " v1"));
  ASSERT_TRUE(agent.viewer().WaitForOffers(1));
  agent.viewer().Accept("v1");
  ASSERT_TRUE(agent.viewer().WaitForParts(3));
  const auto archives = NamesStarting(root, "rcagent-send-");
  ASSERT_EQ(archives.size(), 1u);
  ASSERT_TRUE(fs::exists(root / archives[0] / "FileDownload.zip"));
  ASSERT_NO_FATAL_FAILURE(setup.Run(agent));
  ASSERT_EQ(NamesStarting(root, "QuvoTandor-setup.").size(), 1u);

  ASSERT_EQ(::kill(agent.Pid(), ending.number), 0);
  const auto r = agent.Wait();
  const std::string log = agent.Log();
  EndedInOrder(r, log);
  EXPECT_TRUE(LogHas(log, "main::", ending.caught)) << log;

  EXPECT_EQ(NamesStarting(root, "rcagent-xauth."), std::vector<std::string>{}) << "the cookie's copy stays";
  EXPECT_EQ(NamesStarting(root, "rcagent-send-"), std::vector<std::string>{}) << "the archive stays";
  EXPECT_EQ(NamesStarting(root / "received", ""), std::vector<std::string>{}) << "the reception's file stays";
  EXPECT_EQ(NamesStarting(root, "QuvoTandor-setup."), std::vector<std::string>{}) << "the setup's folder stays";
  EXPECT_TRUE(setup.Ended()) << "the installer stays";
}

TEST(ServiceStop, TerminationEndsTheSessionInOrderAndLeavesNothing) {
  EndBySignalInTheMiddleOfASession({SIGTERM, "  caught sigterm closing appication terminated"});
}

TEST(ServiceStop, InterruptEndsTheSessionInOrderAndLeavesNothing) {
  EndBySignalInTheMiddleOfASession({SIGINT, "  caught sigint closing appication interrupt"});
}

constexpr const char* kGrantedWithRemovalAfter =
    "SUCCEEDED\nCLIENT_ID c1\n"
    "APP_SETTINGS {\"clipboard_settings\":1,\"remove_agent_after_rs\":true,\"notifications\":[]}";

// At the end of a session that removes the agent where it runs as a system service, the agent
// stops its own service. The service manager answers with SIGTERM to the agent and waits for it
// to end before its stop returns: the agent ends in order within that stop, its copy of the user's
// cookie removed, and lets the service manager's command finish by itself.
TEST(ServiceStop, TheAgentsOwnStopOfItsServiceEndsItInOrder) {
  ASSERT_TRUE(kServiceStopTrust);
  testing::TempDir serverBin;
  testing::XServer x(UsersOwnServer(serverBin));
  const NobodysSession desktop(x.display());
  AgentWithOwnTmp agent(x, {.sessionType = "ras", .handshakeReply = kGrantedWithRemovalAfter});
  const fs::path& root = agent.Root();
  auto& gateway = agent.gateway();
  // The service manager's command: the service's process is the agent, which runs it.
  testing::WriteProgram(root / "fakebin" / "systemctl",
                        "echo \"$*\" > /tmp/systemctl.args\n"
                        "kill -TERM $PPID\n"
                        "i=0\n"
                        "while kill -0 $PPID 2>/dev/null; do\n"
                        "  [ $i -lt 1200 ] || { echo 'the agent did not end' > /tmp/systemctl.end; exit 1; }\n"
                        "  /bin/sleep 0.05; i=$((i+1))\n"
                        "done\n"
                        "echo 'the agent ended' > /tmp/systemctl.end.new\n"
                        "/bin/mv /tmp/systemctl.end.new /tmp/systemctl.end");
  fs::create_directories(root / "app/.quvotandor/QuvoTandor/bin");
  std::ofstream(root / "app/.quvotandor/QuvoTandor/bin/QuvoTandor") << "installed";

  agent.Start();
  ASSERT_TRUE(gateway.WaitForSessions(1));
  ASSERT_EQ(NamesStarting(root, "rcagent-xauth.").size(), 1u) << agent.Log();
  ASSERT_TRUE(gateway.WaitForMatch([](const auto& m) { return m.text && m.payload.starts_with("FWD SHARING_STATUS"); }))
      << "the handshake is over";
  gateway.SendText("ATT STOP NOW Technician ended the session");

  const auto r = agent.Wait();
  const std::string log = agent.Log();
  EndedInOrder(r, log);
  EXPECT_TRUE(LogHas(log, "RemoteControlAgent::CloseAgent::", " stopping service")) << log;
  EXPECT_TRUE(LogHas(log, "main::", "  caught sigterm closing appication terminated")) << log;
  EXPECT_TRUE(LogHas(log, "RemoteControlAgent::stopAllGoRoutine::", " sending close to vks agent")) << log;
  EXPECT_EQ(testing::ReadAll(root / "systemctl.args"), "stop QuvoTandor.service\n");
  EXPECT_TRUE(testing::WaitUntil([&] { return fs::exists(root / "systemctl.end"); }))
      << "the service manager's command was cut short";
  EXPECT_EQ(testing::ReadAll(root / "systemctl.end"), "the agent ended\n");
  EXPECT_FALSE(fs::exists(root / "app/.quvotandor/QuvoTandor")) << "the installation stays";
  EXPECT_EQ(NamesStarting(root, "rcagent-xauth."), std::vector<std::string>{}) << "the cookie's copy stays";
}

}  // namespace
}  // namespace rc::agent
