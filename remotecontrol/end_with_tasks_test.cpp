// The agent program's end with tasks still running: it ends after the grace period whatever they
// do, and what the session made for the customer does not outlive it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/commonutils/process/command_runner.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/agent_program_fixture.hpp"
#include "remotecontrol/utils/utils.hpp"
#include "testing/child_process.hpp"
#include "testing/gated_folder.hpp"
#include "testing/gateway/participant_line.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/process_bus_environment.hpp"
#include "testing/wait.hpp"
#include "testing/x_server.hpp"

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
  SetupWithAnInstaller setup(root);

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
  ASSERT_NO_FATAL_FAILURE(ReceiveFirstPart(agent, "/tmp/received"));

  // The setup, its installer running.
  ASSERT_NO_FATAL_FAILURE(setup.Run(agent));

  // A file the viewer takes whose read never returns, then a folder archive queued behind it.
  ASSERT_TRUE(agent.ui().SendBlock("dialogResponse FileName " + utils::QueryEscape("/tmp/gated/big") + " -1"));
  ASSERT_TRUE(agent.viewer().WaitForOffers(1));
  agent.viewer().Accept("v1");
  ASSERT_TRUE(gated.WaitHeld()) << "the sender reads the file";
  ASSERT_TRUE(agent.ui().SendBlock("zip_folder FileName " + utils::QueryEscape("/tmp/send") + " v1"));
  ASSERT_TRUE(agent.viewer().WaitForOffers(2));

  ASSERT_EQ(NamesStarting(root, "rcagent-send-").size(), 1u);
  ASSERT_EQ(NamesStarting(root, "QuvoTandor-setup.").size(), 1u);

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
  EXPECT_TRUE(setup.Ended()) << "the installer stays";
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
