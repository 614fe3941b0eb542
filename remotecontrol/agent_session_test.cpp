// Whole sessions of the agent against the stand-in gateway.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "remotecontrol/remotecontrolagent.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/temp_dir.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool kTrustInstalled = testing::InstallTestTrust();

const char* kGranted =
    "SUCCEEDED\nCLIENT_ID c1\nFEATURES {\"permissions\":{\"features\":[\"CHAT\"]}}\n"
    "APP_SETTINGS {\"clipboard_settings\":1,\"notifications\":[]}";

class Session : public ::testing::Test {
 protected:
  void StartAgent(testing::StandInGateway& gateway, AgentTiming timing = Fast()) {
    ASSERT_TRUE(kTrustInstalled);
    fs::create_directories(app.path() / "data");
    std::ofstream(app.path() / "data" / "ktqsettings.json")
        << R"({"Key":"K1","AuthKey":"A1","ClientID":"c0","PrimaryGateway":"localhost","SecondaryGateway":"other",)"
           R"("Port":)" << gateway.port() << R"(,"WebsocketUrl":")" << gateway.Url() << R"("})";
    StartupState s;
    s.options.productType = "false";
    s.options.sessionType = "vqm";
    s.options.applicationPath = app.path().string();
    s.uiMode = false;
    InstallPaths(SetPath("vqm", app.path().string(), false));
    s.settings = s.common.LoadSettings(Paths().settingsFile).first;
    s.arguments = {"cust@example.com", "false", "false", app.path().string(), "linux"};
    agent = std::make_unique<RemoteControlAgent>(s, timing);
    run = std::jthread([this] { agent->Start(false, "notDetected", nullptr, true, "0"); });
  }

  static AgentTiming Fast() {
    AgentTiming t;
    t.dial.first_wait = 10ms;
    t.dial.next_wait = 10ms;
    t.dial.window = 300ms;
    t.shutdownGrace = 0ms;
    t.monitorDisplay = false;
    return t;
  }

  std::optional<std::string> WaitForExit() { return agent->Exit().recv_for({}, 20s); }

  // The text lines the agent sent that begin with `prefix`.
  static std::vector<std::string> Lines(testing::StandInGateway& gw, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& m : gw.Received())
      if (m.text && m.payload.starts_with(prefix)) out.push_back(m.payload);
    return out;
  }

  testing::TempDir app;
  std::unique_ptr<RemoteControlAgent> agent;
  std::jthread run;
};

TEST_F(Session, GrantedHeadlessSessionAnswersPingsAndEndsOnStopmeet) {
  testing::GatewayOptions o;
  o.handshake_reply = kGranted;
  testing::StandInGateway gw(o);
  StartAgent(gw);
  ASSERT_TRUE(gw.WaitForSessions(1));
  // The init message, then sharing status approved and waiting, in that order.
  auto got = gw.WaitForMessages(3);
  ASSERT_GE(got.size(), 3u);
  EXPECT_TRUE(got[0].payload.starts_with("INIT")) << got[0].payload;
  gw.SendText("PINGGW 42");
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_EQ(Lines(gw, "PINGGW"), std::vector<std::string>{"PINGGW 42\n"}) << "answered exactly once";
}

TEST_F(Session, RefusedHandshakeEndsTheSession) {
  testing::GatewayOptions o;
  o.handshake_reply = "DISCONNECTED\nDUPLICATE";
  testing::StandInGateway gw(o);
  StartAgent(gw);
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_TRUE(gw.WaitForSessions(1));
}

TEST_F(Session, DiffconnRedirectsCountAsAttempts) {
  testing::GatewayOptions o;
  testing::StandInGateway gw(o);
  // Every reply redirects to this same gateway: the loop ends after its attempts are used up.
  gw.ScriptHandshakeReplies({"DISCONNECTED\nDIFFCONN x y localhost " + std::to_string(gw.port())});
  AgentTiming t = Fast();
  t.maxAttempts = 4;
  StartAgent(gw, t);
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_TRUE(gw.WaitForSessions(4));
  EXPECT_FALSE(gw.WaitForSessions(5, 200ms));
  // The redirect rewrote the settings with client id "-1".
  std::ifstream in(app.path() / "data" / "ktqsettings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(R"("ClientID":"-1")"), std::string::npos) << text;
}

TEST_F(Session, DroppedConnectionIsRedialled) {
  testing::GatewayOptions o;
  o.handshake_reply = kGranted;
  testing::StandInGateway gw(o);
  StartAgent(gw);
  ASSERT_TRUE(gw.WaitForSessions(1));
  gw.WaitForMessages(3);
  gw.Drop();
  ASSERT_TRUE(gw.WaitForSessions(2)) << "a new attempt after the connection failed";
  gw.WaitForMessages(6);
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(Session, GatewaySwitchRewritesSettingsAndRedials) {
  testing::GatewayOptions o;
  o.handshake_reply = kGranted;
  testing::StandInGateway gw(o);
  StartAgent(gw);
  ASSERT_TRUE(gw.WaitForSessions(1));
  gw.WaitForMessages(3);
  gw.SendText("SWITCHGW 1 gw2.invalid last");
  // The new gateway cannot be reached, so the session ends after the dial window.
  ASSERT_EQ(WaitForExit(), "defer_Close");
  std::ifstream in(app.path() / "data" / "ktqsettings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(R"("PrimaryGateway":"gw2.invalid","SecondaryGateway":"other","Port":443,)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("WebsocketUrl":"wss://gw2.invalid:443/w_socket")"), std::string::npos);
}

TEST_F(Session, UnreachableGatewayEndsAfterTheDialWindow) {
  testing::GatewayOptions o;
  auto gw = std::make_unique<testing::StandInGateway>(o);
  StartAgent(*gw);
  ASSERT_TRUE(gw->WaitForSessions(1));
  gw.reset();  // gone: every dial now fails
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

}  // namespace
}  // namespace rc::agent
