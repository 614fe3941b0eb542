// Whole sessions of the agent against the stand-in gateway.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "remotecontrol/approval_state.hpp"
#include "remotecontrol/conn/base64.hpp"
#include "remotecontrol/image/geometry.hpp"
#include "remotecontrol/input/x_input.hpp"
#include "remotecontrol/session_fixture.hpp"
#include "testing/fake_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/stand_in_ui.hpp"

namespace rc::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  gw.SendText("PINGGW 43");
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
  // The answers went out before the session ended, but the gateway may still be reading them.
  // Messages are handled one at a time: a second answer to the first ping would come before the
  // answer to the second.
  ASSERT_TRUE(gw.WaitForMatch([](const testing::ReceivedMessage& m) { return m.text && m.payload == "PINGGW 43\n"; }));
  EXPECT_EQ(Lines(gw, "PINGGW"), (std::vector<std::string>{"PINGGW 42\n", "PINGGW 43\n"})) << "each answered once";
}

TEST_F(Session, UiModeAsksTheLocalUserWithTheJoinMessage) {
  // This session type's pipes sit at one fixed path for the whole machine; the test keeps its own,
  // so that a second run beside it cannot take its prompt.
  privatePipes = true;
  testing::StandInUi ui(app.path());
  const std::string message = conn::Base64Encode("Allow support? \\u2022 yes \\u2022 no");
  testing::GatewayOptions o;
  o.handshake_reply = "SUCCEEDED\nCLIENT_ID c9\nAPP_SETTINGS {\"notifications\":[{\"name\":\"Join Session\","
                      "\"message\":\"" + message + "\",\"enabled\":true}]}";
  testing::StandInGateway gw(o);
  StartAgent(gw, Fast(), true);
  ASSERT_TRUE(gw.WaitForSessions(1));
  auto got = gw.WaitForMessages(2);
  // The UI is told the features the session disables first; the prompt follows.
  const auto prompt = ui.WaitForMessage("dialogPrompt");
  ASSERT_TRUE(prompt) << "no prompt for the local user";
  EXPECT_EQ(*prompt, "dialogPrompt samecon " + conn::Base64Encode("Allow support? \xE2\x80\xA2 yes \xE2\x80\xA2 no") + "\r\n");
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(got[0].payload.starts_with("INIT_SESSION_JSON ")) << got[0].payload;
  EXPECT_EQ(got[1].payload, "FWD SHARING_STATUS 0\n") << "waiting for the local user";
  // The granted client id was written back to the settings file.
  const std::string text = testing::ReadAll(Paths().settingsFile);
  EXPECT_NE(text.find(R"("ClientID":"c9")"), std::string::npos) << text;
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(Session, TechnicianBlocksAndReleasesLocalInput) {
  testing::XServer x;
  auto xinput = NewInput(x);
  ASSERT_TRUE(xinput);
  auto& gw = Granted();
  gw.SendText("FWD BLOCK_INPUT 0");  // nothing blocked: no answer
  gw.SendText("FWD BLOCK_INPUT 1");  // before the first screen: dropped
  gw.SendText("PINGGW 1");
  gw.WaitForMessages(4);
  agent->SetInput(xinput);
  gw.SendText("FWD BLOCK_INPUT 1");
  gw.SendText("FWD BLOCK_INPUT 1");
  gw.SendText("FWD BLOCK_INPUT 0");
  gw.WaitForMessages(7);
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_EQ(Lines(gw, "FWD BLOCK_INPUT"),
            (std::vector<std::string>{
                "FWD BLOCK_INPUT 1 1 ERROR_SUCCESS \"The customer's input devices are blocked!\"\n",
                "FWD BLOCK_INPUT 1 1 ERROR_CONFIG_PRESENT \"The customer's input devices are already blocked!\"\n",
                "FWD BLOCK_INPUT 0 1 ERROR_SUCCESS \"The customer's input devices are unblocked!\"\n"}));
  agent->SetInput(nullptr);
  xinput->Cleanup();
}

// Every new screen replaces the input object, and the old one's grabs go with it.
TEST_F(Session, InputBlockOutlivesTheReplacedInputObject) {
  // Between two input objects the server may have no client left; it must not reset meanwhile.
  testing::XServer x({.extra_args = {"-noreset"}});
  auto& gw = Granted();
  auto answered = [&](const std::string& line, std::size_t count = 1) {
    return gw.WaitForMatch([&, seen = std::size_t{0}](const testing::ReceivedMessage& m) mutable {
      return m.text && m.payload == line && ++seen == count;
    }).has_value();
  };
  const std::string blocked = "FWD BLOCK_INPUT 1 1 ERROR_SUCCESS \"The customer's input devices are blocked!\"\n";
  const std::string unblocked = "FWD BLOCK_INPUT 0 1 ERROR_SUCCESS \"The customer's input devices are unblocked!\"\n";

  auto first = NewInput(x);
  ASSERT_TRUE(first);
  agent->SetInput(first);
  gw.SendText("FWD BLOCK_INPUT 1");
  ASSERT_TRUE(answered(blocked));

  // A new screen, as the screen writer makes it: the old object is cleaned up, a new one comes.
  agent->cleanup();
  auto second = NewInput(x);
  ASSERT_TRUE(second);
  agent->SetInput(second);
  EXPECT_TRUE(static_cast<input::xInput&>(*second).IsGrabbed()) << "the block is still in force";

  // A screen without an input object: the block is gone, and the technician hears of it.
  agent->cleanup();
  agent->SetInput(nullptr);
  ASSERT_TRUE(answered(unblocked));
  auto third = NewInput(x);
  ASSERT_TRUE(third);
  agent->SetInput(third);
  EXPECT_FALSE(static_cast<input::xInput&>(*third).IsGrabbed());
  gw.SendText("FWD BLOCK_INPUT 1");
  ASSERT_TRUE(answered(blocked, 2)) << "a new block, not an \"already blocked\"";
  EXPECT_TRUE(static_cast<input::xInput&>(*third).IsGrabbed());

  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
  agent->SetInput(nullptr);
  for (auto& in : {first, second, third}) in->Cleanup();
}

TEST_F(Session, ViewerMouseLinesMoveThePointerOnTheirMonitor) {
  testing::XServer x;
  auto xinput = NewInput(x);
  ASSERT_TRUE(xinput);
  auto& gw = Granted();
  agent->SetInput(xinput);
  agent->SetMonitors({screen::Monitor{image::Rect(0, 0, 960, 1080)}, screen::Monitor{image::Rect(960, 0, 1920, 1080)}},
                     0);
  const std::pair<std::string, std::pair<int, int>> cases[] = {
      {"M 100 50 0 0 0 0 2", {1060, 50}},   // relative to the second monitor
      {"M 30 40 0 0 0 0 9", {30, 40}},      // a monitor beyond the list counts as the first
      {"M 5 6 0 0 0 0 1", {5, 6}},
  };
  for (const auto& [line, want] : cases) {
    gw.SendText(line);
    std::pair<int, int> got;
    WaitUntil([&] { return (got = PointerOf(x)) == want; });
    EXPECT_EQ(got, want) << line;
  }
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
  agent->SetInput(nullptr);
  xinput->Cleanup();
}

TEST(SessionRefusal, EveryRefusalEndsTheSessionAfterOneAttempt) {
  for (const char* reply : {"DISCONNECTED\nDUPLICATE", "DISCONNECTED\nSESSION EXPIRED", "DISCONNECTED\nINVALID KEY",
                            "DISCONNECTED\nDISCONNECTED MAX 10", "DISCONNECTED\nSOMETHING ELSE", "garbage"}) {
    struct One : Session {
      void TestBody() override {}
    } session;
    testing::GatewayOptions o;
    o.handshake_reply = reply;
    testing::StandInGateway gw(o);
    session.StartAgent(gw);
    ASSERT_EQ(session.WaitForExit(), "defer_Close") << reply;
    EXPECT_TRUE(gw.WaitForSessions(1));
    EXPECT_FALSE(gw.WaitForSessions(2, testing::kQuietWindow)) << reply << ": a second attempt within the window";
  }
}

TEST_F(Session, TwelfthAttemptSwapsTheGateways) {
  testing::GatewayOptions o;
  testing::StandInGateway gw(o);
  // Every reply sends the agent to this gateway again; the twelfth attempt tries the secondary
  // gateway, which cannot be reached, and the dial gives up.
  gw.ScriptHandshakeReplies({"DISCONNECTED\nDIFFCONN x y localhost " + std::to_string(gw.port())});
  StartAgent(gw);
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_TRUE(gw.WaitForSessions(11));
  EXPECT_FALSE(gw.WaitForSessions(12, testing::kQuietWindow)) << "a twelfth attempt here within the window";
  const std::string text = testing::ReadAll(Paths().settingsFile);
  EXPECT_NE(text.find(R"("PrimaryGateway":"other","SecondaryGateway":"localhost")"), std::string::npos) << text;
}

TEST_F(Session, ViewerCommandsWaitForApproval) {
  // UI mode without an earlier approval: viewer commands are not served; gateway lines are.
  testing::LogCapture log;
  // No UI program: its prompt is not written anywhere.
  privatePipes = true;
  testing::GatewayOptions o;
  o.handshake_reply = kGranted;
  testing::StandInGateway gw(o);
  StartAgent(gw, Fast(), true);
  ASSERT_TRUE(gw.WaitForSessions(1));
  gw.WaitForMessages(2);
  gw.SendText("FWD TANDOR_CALL {\"url\":\"x\",\"call_type\":\"VOICE_CHAT\",\"action\":\"CALL_INIT\"}");
  gw.SendText("PINGGW 1");
  ASSERT_TRUE(gw.WaitForMatch([](const testing::ReceivedMessage& m) { return m.text && m.payload == "PINGGW 1\n"; }));
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_EQ(Lines(gw, "PINGGW"), std::vector<std::string>{"PINGGW 1\n"});
  EXPECT_EQ(log.Since().find("received Audio video call json"), std::string::npos);
  EXPECT_NE(log.Since().find("Ping received PINGGW 1"), std::string::npos);
}

TEST_F(Session, EarlierApprovalServesViewerCommands) {
  testing::LogCapture log;
  testing::GatewayOptions o;
  o.handshake_reply = kGranted;
  testing::StandInGateway gw(o);
  InstallPaths(SetPath("normal", app.path().string(), true));
  fs::create_directories(fs::path(Paths().approvalConfig).parent_path());
  std::ofstream(Paths().approvalConfig) << ApprovalConfigText("K1");
  StartAgent(gw, Fast(), true);
  ASSERT_TRUE(gw.WaitForSessions(1));
  auto got = gw.WaitForMessages(2);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1].payload, "FWD SHARING_STATUS 1\n") << "approved without asking";
  gw.SendText("FWD TANDOR_CALL {\"url\":\"x\",\"call_type\":\"VOICE_CHAT\",\"action\":\"CALL_END\"}");
  gw.SendText("PINGGW 2");
  gw.WaitForMessages(3);
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_NE(log.Since().find("received Audio video call json"), std::string::npos);
}

TEST_F(Session, FramesSplitByTheGatewayReachTheDispatcherJoined) {
  testing::LogCapture log;
  testing::GatewayOptions o;
  // The clipboard open both ways, so a viewer's clipboard frame reaches it.
  o.handshake_reply = std::string(kGranted);
  o.handshake_reply.replace(o.handshake_reply.find("\"clipboard_settings\":1"), 22, "\"clipboard_settings\":0");
  testing::StandInGateway gw(o);
  StartAgent(gw);
  ASSERT_TRUE(gw.WaitForSessions(1));
  gw.WaitForMessages(3);
  gw.SendViewerFrame("QB 5 CL TXT", "hello", "QB END 11111 1");
  gw.SendText("PINGGW after-frame");
  ASSERT_TRUE(gw.WaitForMatch(
      [](const testing::ReceivedMessage& m) { return m.text && m.payload == "PINGGW after-frame\n"; }));
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
  // The frame was one message: the ping behind it was still answered, once.
  EXPECT_EQ(Lines(gw, "PINGGW"), std::vector<std::string>{"PINGGW after-frame\n"});
  // The clipboard took the frame whole: once, with its payload where the header said.
  const std::string seen = log.Since();
  std::size_t taken = 0;
  for (std::size_t at = 0; (at = seen.find(" clipboard protocol received", at)) != std::string::npos; ++at) ++taken;
  EXPECT_EQ(taken, 1u) << seen;
  EXPECT_EQ(seen.find("declared length does not fit the frame"), std::string::npos) << seen;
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
  EXPECT_FALSE(gw.WaitForSessions(5, testing::kQuietWindow)) << "a fifth attempt within the window";
  // The redirect rewrote the settings with client id "-1".
  const std::string text = testing::ReadAll(app.path() / "data" / "ktqsettings.json");
  EXPECT_NE(text.find(R"("ClientID":"-1")"), std::string::npos) << text;
}

TEST_F(Session, DiffconnSendsTheAgentToAnotherGateway) {
  testing::GatewayOptions grant;
  grant.handshake_reply = kGranted;
  testing::StandInGateway second(grant);
  testing::GatewayOptions redirect;
  redirect.handshake_reply = "DISCONNECTED\nDIFFCONN x y localhost " + std::to_string(second.port());
  testing::StandInGateway first(redirect);
  StartAgent(first);
  ASSERT_TRUE(second.WaitForSessions(1)) << "the next attempt dials the gateway the refusal named";
  auto got = second.WaitForMessages(3);
  ASSERT_GE(got.size(), 3u);
  EXPECT_TRUE(got[0].payload.starts_with("INIT")) << got[0].payload;
  second.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
  EXPECT_TRUE(first.WaitForSessions(1));
  EXPECT_FALSE(first.WaitForSessions(2, testing::kQuietWindow)) << "a second attempt here within the window";
}

TEST_F(Session, DroppedConnectionIsRedialled) {
  auto& gw = Granted();
  gw.Drop();
  ASSERT_TRUE(gw.WaitForSessions(2)) << "a new attempt after the connection failed";
  gw.WaitForMessages(6);
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(Session, NothingButTheHandshakeGoesOnANewConnectionBeforeItIsGranted) {
  testing::GatewayOptions o;
  o.handshake_reply = "SUCCEEDED\nCLIENT_ID c1\nFEATURES {\"permissions\":{\"features\":[\"TWO_WAY_SCREEN_SHARING\"]}}";
  gateway = std::make_unique<testing::StandInGateway>(o);
  auto& gw = *gateway;
  StartAgent(gw);
  ASSERT_TRUE(gw.WaitForSessions(1));
  gw.WaitForMessages(3);
  // The second connection's reply is held back while another task writes to the gateway.
  gw.ScriptHandshakeReplies({});
  gw.Drop();
  ASSERT_TRUE(gw.WaitForMatch([](const testing::ReceivedMessage& m) { return m.session == 2; }));
  agent->handleSwap("t7");
  gw.SendText(o.handshake_reply);
  gw.SendText("PINGGW 9");
  ASSERT_TRUE(gw.WaitForMatch([](const testing::ReceivedMessage& m) { return m.payload == "PINGGW 9\n"; }));
  std::vector<std::string> second;
  for (const auto& m : gw.Received())
    if (m.session == 2) second.push_back(m.payload.substr(0, m.payload.find(' ')));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front(), "INIT");
  EXPECT_EQ(std::count(second.begin(), second.end(), "ACT"), 0) << "written before the grant";
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(Session, HugeGatewayLinesReachTheLogAsABoundedPrefix) {
  testing::LogCapture log;
  auto& gw = Granted();
  log.Mark();
  const std::string huge = "ZQ" + std::string(2 << 20, 'z');
  gw.SendText(huge);
  gw.SendText("PINGGW " + std::string(100000, 'p'));
  ASSERT_TRUE(gw.WaitForMatch([](const testing::ReceivedMessage& m) { return m.payload.starts_with("PINGGW"); }));
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
  const std::string since = log.Since();
  EXPECT_NE(since.find("ZQzzz"), std::string::npos) << "the line is still logged";
  EXPECT_NE(since.find("...(" + std::to_string(huge.size()) + " bytes)"), std::string::npos);
  EXPECT_NE(since.find("...(100007 bytes)"), std::string::npos);
  EXPECT_LT(since.size(), std::size_t{64} << 10);
}

TEST_F(Session, TheUiLearnsTechniciansAsTheGatewayNamesThem) {
  privatePipes = true;
  testing::StandInUi ui(app.path());
  testing::GatewayOptions o;
  o.handshake_reply = "SUCCEEDED\nCLIENT_ID c1\nFEATURES {\"permissions\":{\"features\":[\"TWO_WAY_SCREEN_SHARING\"]}}";
  testing::StandInGateway gw(o);
  StartAgent(gw, Fast(), true);
  ASSERT_TRUE(gw.WaitForSessions(1));
  ASSERT_GE(gw.WaitForMessages(2).size(), 2u) << "granted, waiting for the local user";
  gw.SendText(R"(QS {"c_id":"v1\u0007","c_name":"Tech One\r\nsessionStatus x","c_role":"VIEWER","state":"UP"})");
  const auto added = ui.WaitForMessage("sessionStatus participantsAdd");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "sessionStatus participantsAdd  v1\r\n") << "a name that cannot be encoded is left empty";
  gw.SendText(R"(QS {"c_id":"v1\u0007","c_name":"Tech One","c_role":"VIEWER","state":"UP"})");
  const auto again = ui.WaitForMessage("sessionStatus participantsAdd", 30s, ui.Messages().size());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "sessionStatus participantsAdd Tech%20One v1\r\n");
  agent->handleSwap("v1\a");
  const auto prompt = ui.WaitForMessage("dialogPrompt initswap");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, "dialogPrompt initswap Tech One\r\n") << "the name as it came";
  gw.SendText("STOPMEET");
  ASSERT_EQ(WaitForExit(), "defer_Close");
}

TEST_F(Session, GatewaySwitchRewritesSettingsAndRedials) {
  auto& gw = Granted();
  gw.SendText("SWITCHGW 1 gw2.invalid last");
  // The new gateway cannot be reached, so the session ends after the dial window.
  ASSERT_EQ(WaitForExit(), "defer_Close");
  const std::string text = testing::ReadAll(app.path() / "data" / "ktqsettings.json");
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
