/*
 * Pins the exact bytes of every encoder line, including line ends, JSON key order and escaping, so
 * any change to a format string or to the JSON container type shows up here. The monitor cases
 * share one three-monitor layout, and DesktopEnvLine is tested directly on xprop-like text.
 */
#include <gtest/gtest.h>

#include "remotecontrol/protocol/encoder.hpp"

namespace rc::protocol {
namespace {

// The encoder holds no state, so one const instance serves every test.
const RemoteEncoder kEnc;

TEST(SimpleLines, ExactBytes) {
  // Each pair holds what a method produced and the exact text expected. Resolution sends 3840 -
  // 1920 = 1920 and the zero-based id 1 as 2; status 7 lies outside the named values and gives 0;
  // the block-input line ends only where its text does; the file size needs more than 32 bits.
  const std::pair<std::string, std::string> cases[] = {
      {kEnc.SharingStatus(3), "FWD SHARING_STATUS 3\n"},
      {kEnc.SharingStatus(-1), "FWD SHARING_STATUS -1\n"},
      {kEnc.SessionBlocked(true), "ATT SHARE STOP\n"},
      {kEnc.SessionBlocked(false), "ATT SHARE START\n"},
      {kEnc.AllowControl("c1", "ACCEPT"), "CTRL c1 ACCEPT\n"},
      {kEnc.SwapScreen("A", "B C"), "ACT ROLE_CHANGE A B C\n"},
      {kEnc.NumOfMonitors(2), "NUMOFMONITORS 2\n"},
      {kEnc.CurrentMonitor(0), "CUR_MONITOR 1\n"},
      {kEnc.Resolution({{1920, 0}, {3840, 1080}}, 1, 5), "RES 1920 1080 5 JPG 1920 1080 2\n"},
      {kEnc.EchoResponse(), "ATT ECHO RESP OK\n"},
      {kEnc.ServiceStatus(true), "FWD AGENT_SERVICE_DETAILS 1 1\n"},
      {kEnc.ServiceStatus(false), "FWD AGENT_SERVICE_DETAILS 0 1\n"},
      {kEnc.ImageQuality("HIGH"), "FWD IMAGE_QUALITY_DETAILS HIGH\n"},
      {kEnc.RebootProtocol("OK"), "FWD REBOOT_STATUS OK\n"},
      {kEnc.ChatMessageProtocol("hi there"), "CMD CHAT MSG -1 hi there\r\n"},
      {kEnc.EncodeConfigureVksStatus("DONE"), "FWD SETUP_VKS_STATUS DONE\r\n"},
      {kEnc.EncodeAllowBlockInput(1), "FWD REMOTE_INPUTS_CONTROL_LOCK_STATUS 1\r\n"},
      {kEnc.EncodeLiveMonitorStatus(params::Status::NotSet), "FWD SHOW_LIVE_MONITOR_VIEW 1\r\n"},
      {kEnc.EncodeLiveMonitorStatus(params::Status::Disabled), "FWD SHOW_LIVE_MONITOR_VIEW 0\r\n"},
      {kEnc.EncodeLiveMonitorStatus(params::Status::Enabled), "FWD SHOW_LIVE_MONITOR_VIEW 1\r\n"},
      {kEnc.EncodeLiveMonitorStatus(static_cast<params::Status>(7)), "FWD SHOW_LIVE_MONITOR_VIEW 0\r\n"},
      {kEnc.IdleTimeoutConfirmation(), "QP2 -1 IDLE_TIMEOUT SESSION_END_CONFIRMATION\r\n"},
      {kEnc.EncodeDiableEnableInput("1\n"), "FWD BLOCK_INPUT 1\n"},
      {kEnc.EncodeDiableEnableInput("1"), "FWD BLOCK_INPUT 1"},
      {kEnc.EncodeJoinConfirmation("JOIN", "tech a"), "JOIN tech a"},
      {kEnc.PipeSessionStatus("connected"), "sessionStatus connected\r\n"},
      {kEnc.PipeSwap("x"), "initSwap x\r\n"},
      {kEnc.PipeDialogPrompt("JOIN tech"), "dialogPrompt JOIN tech\r\n"},
      {kEnc.PipeSessionKey("k"), "sessionKey k\r\n"},
      {kEnc.FTTransferStart("c1", 4, 1234567890123LL), "FT TRANSFER_START c1 4 1234567890123\n"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(AgentSettings, SwitchesByName) {
  // Default entries match no switch and count as disabled, as the expected text shows.
  std::vector<Notifications> list(4);
  list[0].Name = "Screenshot";
  list[0].Enabled = true;
  list[1].Name = "Clipboard sharing";
  list[2].Name = " screenshot";  // not exact: ignored
  auto line = kEnc.AgentSettings(list);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "FWD AGENT_SETTINGS "
            "{\"ConfirmationNeededForClipboard\":0,\"ConfirmationNeededForScreenShot\":1}\n");
  // Surrounding spaces and a tab don't stop the File Transfer match, since only that name is
  // trimmed.
  list[3].Name = "  File Transfer\t";
  list[3].Enabled = true;
  // Switching Screenshot off must turn its 1 into 0.
  list[0].Enabled = false;
  EXPECT_EQ(*kEnc.AgentSettings(list),
            "FWD AGENT_SETTINGS {\"ConfirmationNeededForClipboard\":0,"
            "\"ConfirmationNeededForFileTransfer\":1,\"ConfirmationNeededForScreenShot\":0}\n");
  // An empty list still gives a line, with an empty object.
  EXPECT_EQ(*kEnc.AgentSettings({}), "FWD AGENT_SETTINGS {}\n");
}

TEST(ResponseProtocol, Table) {
  // Five fields: the first is ignored and the last stays the string "true", not a boolean.
  EXPECT_EQ(*kEnc.ResponseProtocol("userConcern approved c1 FILE_TRANSFER true"),
            "FWD USER_CONCERN_RESPONSE {\"apply_for_session\":\"true\",\"client_id\":\"c1\","
            "\"concern_response\":\"allow\",\"feature_id\":\"FILE_TRANSFER\",\"tech_id\":\"1111111\"}\n");
  EXPECT_EQ(*kEnc.ResponseProtocol("x Approved c<1> f a&b"),
            "FWD USER_CONCERN_RESPONSE {\"apply_for_session\":\"a\\u0026b\",\"client_id\":"
            "\"c\\u003c1\\u003e\",\"concern_response\":\"deny\",\"feature_id\":\"f\",\"tech_id\":"
            "\"1111111\"}\n");
  // Four fields are one too few.
  EXPECT_FALSE(kEnc.ResponseProtocol("x approved c1 f").has_value());
}

TEST(JsonLines, AvCallAndLogging) {
  EXPECT_EQ(*kEnc.AvCallBrowserCheck("CALL_SUPPORT_CHECK", "TRUE"),
            "FWD TANDOR_CALL {\"ACTION\":\"CALL_SUPPORT_CHECK\",\"HAS_CALL_SUPPORT\":\"TRUE\"}\n");
  EXPECT_EQ(*kEnc.AvCallResponse("END"), "FWD TANDOR_CALL {\"ACTION\":\"END\"}\n");
  // The quotes and newline in the message are escaped; event_code stays a number.
  EXPECT_EQ(*kEnc.CentralizedLogging(1002, "no \"display\"\n", "ERROR", "s1"),
            "QP3 PUSH_TO_LOGS {\"event_code\":1002,\"event_message\":\"no \\\"display\\\"\\n\","
            "\"log_level\":\"ERROR\",\"session_id\":\"s1\"}\r\n");
}

// Each monitor is a Min/Max rectangle and three flags, which the refresh expectations show in the
// order shared, live, monitored; the third sits left of the origin.
std::vector<Monitor> ThreeMonitors() {
  return {{{{0, 0}, {1920, 1080}}, true, false, true},
          {{{1920, 0}, {3840, 1200}}, false, true, false},
          {{{-1280, 0}, {0, 1024}}, false, false, false}};
}

TEST(MonitorLines, Details) {
  auto m = ThreeMonitors();
  // Keys print sorted and edges are absolute, so the third monitor reports left -1280 and right 0.
  EXPECT_EQ(*kEnc.MonitorDetails(m),
            "MONITOR_DETAILS {\"Monitors\":["
            "{\"bottom\":1080,\"index\":1,\"left\":0,\"right\":1920,\"top\":0},"
            "{\"bottom\":1200,\"index\":2,\"left\":1920,\"right\":3840,\"top\":0},"
            "{\"bottom\":1024,\"index\":3,\"left\":-1280,\"right\":0,\"top\":0}],"
            "\"count\":3,\"current_monitor\":1} \r\n");
  // An empty span is the only error, with the text "empty map".
  EXPECT_EQ(kEnc.MonitorDetails({}).error(), "empty map");
}

TEST(MonitorLines, RefreshDetails) {
  auto m = ThreeMonitors();
  m.resize(2);
  EXPECT_EQ(*kEnc.MonitorRefreshDetails(m),
            "FWD MM_REFRESH_DETAILS {\"monitor_details\":["
            "{\"height\":1080,\"live_status\":false,\"monitor_number\":1,\"notify_status\":true,"
            "\"shared_status\":true,\"width\":1920},"
            "{\"height\":1200,\"live_status\":true,\"monitor_number\":2,\"notify_status\":false,"
            "\"shared_status\":false,\"width\":1920}]} \r\n");
  EXPECT_EQ(kEnc.MonitorRefreshDetails({}).error(), "empty map");
}

TEST(MonitorLines, GridView) {
  // The overall width 3840 and height 1200 both come from the second monitor, and inner keys keep
  // insertion order.
  EXPECT_EQ(*kEnc.GridView(ThreeMonitors()),
            "FWD GRID_VIEW {\"height\":1200,\"monitors_info\":["
            "{\"width\":1920,\"height\":1080,\"lpos\":0,\"tpos\":0,\"monitor_number\":1},"
            "{\"width\":1920,\"height\":1200,\"lpos\":1920,\"tpos\":0,\"monitor_number\":2},"
            "{\"width\":1280,\"height\":1024,\"lpos\":-1280,\"tpos\":0,\"monitor_number\":3}],"
            "\"width\":3840} \r\n");
  // No monitors give null, not [], with zero extent.
  EXPECT_EQ(*kEnc.GridView({}), "FWD GRID_VIEW {\"height\":0,\"monitors_info\":null,\"width\":0} \r\n");
}

TEST(DesktopEnvLine, TextBetweenFirstTwoEquals) {
  // The space after '=' survives, hence two spaces after DESK_ENV.
  EXPECT_EQ(*DesktopEnvLine("_NET_WM_NAME(UTF8_STRING) = \"GNOME Shell\"\n"),
            "DESK_ENV  \"GNOME Shell\"\n");
  // Only " b " lies between the first two '=' signs, and without a newline no line end follows.
  EXPECT_EQ(*DesktopEnvLine("a = b = c"), "DESK_ENV  b ");
  // An xprop error message holds no '=' and yields an error.
  EXPECT_FALSE(DesktopEnvLine("xprop: error: Invalid window id format: .\n").has_value());
  // A second matching line never rides along: the gateway would read it as a message of its own.
  EXPECT_EQ(*DesktopEnvLine("_NET_WM_NAME(UTF8_STRING) = \"a\"\nSTOPMEET\n_NET_WM_NAME = \"b\"\n"),
            "DESK_ENV  \"a\"\n");
}

}  // namespace
}  // namespace rc::protocol
