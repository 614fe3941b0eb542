#pragma once
// A whole agent session against the stand-in gateway, for the session tests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "testing/gateway/participant_line.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"
#include "testing/x_server.hpp"

namespace rc::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const bool kTrustInstalled = testing::InstallTestTrust();

inline const char* kGranted =
    "SUCCEEDED\nCLIENT_ID c1\nFEATURES {\"permissions\":{\"features\":[\"CHAT\"]}}\n"
    "APP_SETTINGS {\"clipboard_settings\":1,\"notifications\":[]}";

class Session : public ::testing::Test {
 public:
  void StartAgent(testing::StandInGateway& gateway, AgentTiming timing = Fast(), bool uiMode = false) {
    ASSERT_TRUE(kTrustInstalled);
    const std::string type = uiMode ? "normal" : "vqm";
    PathLayout layout = SetPath(type, app.path().string(), uiMode);
    if (privatePipes) {
      // The UI pipes of this session type sit at fixed paths; tests keep theirs apart.
      layout.agentToUiPipe = (app.path() / "Status").string();
      layout.uiToAgentPipe = (app.path() / "myfifo").string();
    }
    InstallPaths(layout);
    fs::create_directories(fs::path(Paths().settingsFile).parent_path());
    std::ofstream(Paths().settingsFile)
        << R"({"Key":")" << settingsKey << R"(","AuthKey":")" << settingsAuthKey << R"(","WebServerName":")"
        << webServerName << R"(","ClientID":"c0","PrimaryGateway":"localhost","SecondaryGateway":"other",)"
        << R"("Port":)" << gateway.port() << R"(,"WebsocketUrl":")" << gateway.Url() << R"("})";
    StartupState s;
    s.options.productType = uiMode ? "true" : "false";
    s.options.sessionType = type;
    s.options.applicationPath = app.path().string();
    s.uiMode = uiMode;
    s.common.IsTandorAgent = uiMode;
    s.common.Tools = tools;
    s.settings = s.common.LoadSettings(Paths().settingsFile).first;
    s.arguments = {"cust@example.com", "false", "false", app.path().string(), "linux"};
    timing.system.pageRoot = pageRoot.empty() ? app.path().string() : pageRoot;
    if (!timing.fileTransfer.sessionPaths) timing.fileTransfer.sessionPaths = &sessionPaths;
    if (!timing.zip.sessionPaths) timing.zip.sessionPaths = &sessionPaths;
    agent = std::make_unique<RemoteControlAgent>(s, timing);
    runEnded = false;
    run = std::jthread([this] {
      agent->Start(false, displayDetection, nullptr, true, "0");
      runEnded = true;
    });
  }

  static AgentTiming Fast() {
    AgentTiming t;
    t.dial.first_wait = 10ms;
    t.dial.next_wait = 10ms;
    t.dial.window = 300ms;
    t.shutdownGrace = 0ms;
    t.monitorDisplay = false;
    t.writer.ackWait = 1500ms;
    t.writer.liveMonitorWait = 300ms;
    t.writer.restartPoll = 100ms;
    t.writer.captureErrorRestart = 300ms;
    t.writer.faultRestart = 100ms;
    t.userFilesKept = 0ms;
    // The machine's own folders are none of a test's business.
    t.removeLeftFiles = false;
    return t;
  }

  // The session's end as main hears of it, and then the run loop's return, by which the session's
  // tasks have ended (main gives them the shutdown's grace instead of waiting).
  std::optional<std::string> WaitForExit(std::chrono::milliseconds limit = testing::kPatience) {
    auto text = agent->Exit().recv_for({}, limit);
    if (text && !testing::WaitUntil([&] { return runEnded.load(); }, limit)) return std::nullopt;
    return text;
  }

  // A gateway that grants the session, with the agent connected and its first lines received.
  testing::StandInGateway& Granted(AgentTiming timing = Fast()) {
    testing::GatewayOptions o;
    o.handshake_reply = kGranted;
    gateway = std::make_unique<testing::StandInGateway>(o);
    StartAgent(*gateway, std::move(timing));
    EXPECT_TRUE(gateway->WaitForSessions(1));
    gateway->WaitForMessages(3);
    return *gateway;
  }

  ~Session() override {
    // A test that failed early must not leave the session running.
    if (agent) agent->RequestStop();
    if (run.joinable()) run.join();
  }

  // The text lines the agent sent that begin with `prefix`.
  static std::vector<std::string> Lines(testing::StandInGateway& gw, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& m : gw.Received())
      if (m.text && m.payload.starts_with(prefix)) out.push_back(m.payload);
    return out;
  }
  // The same, after waiting for at least `n` of them: the gateway records on its own thread, so a
  // line the agent sent may not be recorded yet when the session has ended.
  static std::vector<std::string> WaitLines(testing::StandInGateway& gw, const std::string& prefix, std::size_t n) {
    testing::WaitUntil([&] { return Lines(gw, prefix).size() >= n; });
    return Lines(gw, prefix);
  }

  testing::TempDir app;
  bool privatePipes = false;
  // The settings file's session key, account AuthKey and web server (plain text: no JSON escapes).
  std::string settingsKey = "K1";
  std::string settingsAuthKey = "A1";
  std::string webServerName;
  // Where forwarding pages are made; empty for the test's own folder.
  std::string pageRoot;
  std::string displayDetection = "notDetected";  // what start-up found about the display
  commonutils::SystemTools tools;  // the external programs the agent runs
  // The session's paths (hidden files of receptions, folder archives), this test's own: it
  // outlives the agent.
  commonutils::user::SessionPaths sessionPaths;
  std::unique_ptr<testing::StandInGateway> gateway;
  std::unique_ptr<RemoteControlAgent> agent;
  std::atomic<bool> runEnded{false};
  std::jthread run;
};

using testing::Qs;
using testing::WaitUntil;

// An input object on `x`. On a loaded machine its X server may answer late: the limit that keeps
// a caller from waiting on a stalled server (a second in the agent) is not what these tests
// measure, so an operation here may take as long as it needs.
inline std::shared_ptr<input::Input> NewInput(const testing::XServer& x) {
  input::Options io;
  io.display = x.display();
  io.xauthority = x.auth_file();
  io.dialogs = std::make_shared<input::DialogRegions>();
  io.timing.opLimit = std::chrono::minutes(1);
  return input::New(io);
}

// Where the X pointer is, as xdotool reports it ("x:N y:M ...").
inline std::pair<int, int> PointerOf(const testing::XServer& x) {
  commonutils::process::RunOptions o;
  o.env = x.env();
  o.timeout = testing::kPatience;
  const auto r = commonutils::process::RunProcess({"/usr/bin/xdotool", "getmouselocation"}, o);
  int px = -1, py = -1;
  std::sscanf(r.output.c_str(), "x:%d y:%d", &px, &py);
  return {px, py};
}

// The agent serves `display` until this goes, then the display it served before.
class ServedUntilScopeEnd {
 public:
  explicit ServedUntilScopeEnd(const commonutils::display::DisplayEnv& display)
      : before_(commonutils::display::ProcessDisplayEnv().Get()) {
    commonutils::display::ProcessDisplayEnv().Set(display);
  }
  ~ServedUntilScopeEnd() { commonutils::display::ProcessDisplayEnv().Set(before_); }
  ServedUntilScopeEnd(const ServedUntilScopeEnd&) = delete;
  ServedUntilScopeEnd& operator=(const ServedUntilScopeEnd&) = delete;

 private:
  commonutils::display::DisplayEnv before_;
};

}  // namespace rc::agent
