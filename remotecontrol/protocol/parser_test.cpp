/*
 * Table-driven tests of the protocol parsers. Each row feeds one raw line to a ProtocolParser
 * method and checks `ok`, and checks the extracted fields only when the row expects success.
 * CheckText and CheckSwitch loop over the rows and tag each failure with the parser's name and the
 * input, so one bad row does not hide the rest. The rows pin down that nothing is trimmed: line
 * ends stay in the last field, a double blank gives an empty field, and keywords are
 * case-sensitive.
 */
#include <gtest/gtest.h>

#include <functional>

#include "remotecontrol/protocol/parsers.hpp"

namespace rc::protocol {
namespace {

// One shared instance serves every test; the parser methods are const, so a const object is
// enough.
const ProtocolParser kParser;

// One row: the input line, the expected `ok`, and the two expected strings, which are ignored when
// `ok` is false.
struct TextCase {
  const char* text;
  bool ok;
  const char* first;
  const char* second;
};

// Any member that takes a string_view and returns a TextResult fits `parse`. EXPECT rather than
// ASSERT keeps the loop going past a failed row.
void CheckText(const char* name, std::function<TextResult(std::string_view)> parse,
               std::initializer_list<TextCase> cases) {
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.ok, c.ok) << name << ": " << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r.first, c.first) << name << ": " << c.text;
    EXPECT_EQ(r.second, c.second) << name << ": " << c.text;
  }
}

// Expands to two arguments: the method name as a literal for failure messages, and a lambda that
// calls it on kParser. For example, PARSER(ParseChat) yields "ParseChat" and a lambda returning
// kParser.ParseChat(t).
#define PARSER(fn) #fn, [](std::string_view t) { return kParser.fn(t); }

// "REJECTED USER_DONOT_SUPPORT" must give NO_SUPPORT ahead of the shorter REJECTED rule, while
// "REJECTED USER" still gives REJECTED. REQUEST takes only the next field: extra fields are
// dropped, a double blank gives an empty argument, and a missing field fails.
TEST(ParseACT, FirstMatchWins) {
  CheckText(PARSER(ParseACT),
            {
                {"ACT ROLE_CHANGE REJECTED USER_DONOT_SUPPORT", true, "NO_SUPPORT", ""},
                {"ACT ROLE_CHANGE REJECTED", true, "REJECTED", ""},
                {"ACT ROLE_CHANGE REJECTED USER", true, "REJECTED", ""},
                {"ACT ROLE_CHANGE TURN_TO VIEWER\n", true, "TURN_TO VIEWER", ""},
                {"ACT ROLE_CHANGE TURN_TO AGENT", true, "RoleChange", ""},
                {"ACT ROLE_CHANGE REQUEST tech1 more", true, "REQUEST", "tech1"},
                {"ACT ROLE_CHANGE REQUEST tech1\r\n", true, "REQUEST", "tech1\r\n"},
                {"ACT ROLE_CHANGE REQUEST  tech1", true, "REQUEST", ""},
                {"ACT ROLE_CHANGE REQUEST", false, "", ""},
                {"ACT ROLE_CHANGE", false, "", ""},
                {"ACT  ROLE_CHANGE REJECTED", false, "", ""},
                {"act ROLE_CHANGE REJECTED", false, "", ""},
            });
}

// After STOP NOW, the rest of the line is the reason, inner double blanks and line end included.
// STOP_ALLCUR and STOP ALL exit with no reason; a bare STOP or an unknown ATT line fails.
TEST(ParseATT, FirstMatchWins) {
  CheckText(PARSER(ParseATT),
            {
                {"ATT STOP NOW session ended  by tech", true, "exit", "session ended  by tech"},
                {"ATT STOP NOW", true, "exit", ""},
                {"ATT STOP NOW reason\n", true, "exit", "reason\n"},
                {"ATT CONN UP", true, "start", ""},
                {"ATT STOP_ALLCUR 3", true, "exit", ""},
                {"ATT STOP ALL", true, "exit", ""},
                {"ATT STOP", false, "", ""},
                {"ATT ECHO CHECK GW", false, "", ""},
            });
}

// Pipe lines yield everything after the first blank. A bare "chat" succeeds with empty text, and
// "chatter x" matches too, because only the prefix is tested.
TEST(PipeLines, RestAfterFirstBlank) {
  CheckText(PARSER(ParseChat), {
                                   {"chat", true, "", ""},
                                   {"chat hello  world\r\n", true, "hello  world\r\n", ""},
                                   {"chat ", true, "", ""},
                                   {"chatter x", true, "x", ""},
                                   {"Chat x", false, "", ""},
                               });
  CheckText(PARSER(ParseButtonClick), {{"buttonClicked endSession", true, "endSession", ""},
                                       {"buttonClicke x", false, "", ""}});
  CheckText(PARSER(ParseClipboard), {{"clipboard a b", true, "a b", ""}});
  CheckText(PARSER(ParsePipeDialogResponse), {{"dialogResponse x y", true, "x y", ""}});
  CheckText(PARSER(ParsePipeMonitor), {{"monitorData {}", true, "{}", ""}});
  // The keyword must match exactly: a hyphen in place of the underscore fails.
  CheckText(PARSER(ParseZipFolder), {{"zip_folder /tmp/a b", true, "/tmp/a b", ""},
                                     {"zip-folder /tmp", false, "", ""}});
}

TEST(FieldParsers, Table) {
  // ParseDemo needs the blank after ASK, but the client id after it may be empty.
  CheckText(PARSER(ParseDemo), {{"CTRL ASK c1", true, "c1", ""},
                                {"CTRL ASK", false, "", ""},
                                {"CTRL ASK ", true, "", ""}});
  // The result is the second-last and last blank-separated fields. With a single field, the
  // keyword itself is the second-last; a trailing blank makes the last one empty.
  CheckText(PARSER(ParseGwSwitch), {{"SWITCHGW", false, "", ""},
                                    {"SWITCHGW host", true, "SWITCHGW", "host"},
                                    {"SWITCHGW a b host 443", true, "host", "443"},
                                    {"SWITCHGW host 443\n", true, "host", "443\n"},
                                    {"SWITCHGW ", true, "SWITCHGW", ""}});
  CheckText(PARSER(ParseImageQuality), {{"FWD IMG_QUALITY x HIGH", true, "HIGH", ""},
                                        {"FWD IMG_QUALITY x", false, "", ""}});
  CheckText(PARSER(ParseQuickLaunch), {{"FWD QUICK_LAUNCH x gedit", true, "gedit", ""},
                                       {"FWD QUICK_LAUNCH", false, "", ""}});
  CheckText(PARSER(ParserChat), {{"CMD CHAT MSG c1 hello world", true, "c1", "hello"},
                                 {"CMD CHAT MSG c1", false, "", ""}});
  // The power keyword may follow another field but must end the line: a trailing newline or blank
  // fails, and so does any prefix other than FWD.
  CheckText(PARSER(ParsePower), {{"FWD NORMAL_REBOOT_REQUEST", true, "Restart", ""},
                                 {"FWD x PO_SHUTDOWN", true, "PowerOff", ""},
                                 {"FWD PO_LOGOFF_USER", true, "Logout", ""},
                                 {"FWD SERVICE_MODE", true, "Service", ""},
                                 {"FWD PO_LOCK_USER", true, "Lock", ""},
                                 {"FWD PO_LOCK_USER\n", false, "", ""},
                                 {"FWD PO_LOCK_USER ", false, "", ""},
                                 {"CMD PO_LOCK_USER", false, "", ""}});
  // Blanks are removed from client_id ("c 1" becomes "c1"), and the feature id comes first. A
  // non-string client_id, or JSON that is missing or incomplete, fails.
  CheckText(PARSER(ParseUserConsent),
            {{R"(FWD USER_CONCERN_REQUEST {"client_id": "c 1", "feature_id":"FT"})", true, "FT", "c1"},
             {R"(FWD USER_CONCERN_REQUEST {"client_id":5})", false, "", ""},
             {"FWD USER_CONCERN_REQUEST", false, "", ""},
             {"FWD USER_CONCERN_REQUEST {", false, "", ""}});
}

// ParseCtrlAltDelete accepts a trailing newline, unlike ParsePower's keywords. "PING" alone is not
// "PINGGW", and ParserCmd needs at least the whole "CMD".
TEST(Recognisers, Table) {
  EXPECT_TRUE(kParser.ParseAltTab("FWD ALT_TAB"));
  EXPECT_FALSE(kParser.ParseAltTab("FWD ALT_TA"));
  EXPECT_TRUE(kParser.ParseCtrlAltDelete("FWD CTRL_ALT_DEL\n"));
  EXPECT_TRUE(kParser.ParsePing("PINGGW"));
  EXPECT_FALSE(kParser.ParsePing("PING"));
  EXPECT_TRUE(kParser.ParserCmd("CMD"));
  EXPECT_FALSE(kParser.ParserCmd("CM"));
}

struct SwitchCase {
  const char* text;
  bool ok;
  MonitorID monitor;
  bool on;
};

void CheckSwitch(const char* name, std::function<MonitorSwitchResult(std::string_view)> parse,
                 std::initializer_list<SwitchCase> cases) {
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.ok, c.ok) << name << ": " << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r.monitor, c.monitor) << name << ": " << c.text;
    EXPECT_EQ(r.on, c.on) << name << ": " << c.text;
  }
}

// Monitor numbers come in one-based and go out zero-based: "LIVE_MONITOR 2 1" gives monitor 1. A
// line end after the flag fails, and so does the most negative int. ParseMonitorNotify treats 1 as
// on and 2 as off; ParseThumbnail treats 0 as on and 1 as off.
TEST(MonitorSwitches, Table) {
  CheckSwitch(PARSER(ParseLiveMonitor), {{"LIVE_MONITOR 2 1", true, 1, true},
                                         {"LIVE_MONITOR 2 0", true, 1, false},
                                         {"LIVE_MONITOR 2 1\n", false, 0, false},
                                         {"LIVE_MONITOR -2147483648 1", false, 0, false},
                                         {"LIVE_MONITOR 2", false, 0, false}});
  CheckSwitch(PARSER(ParseMonitorNotify), {{"NOTIFY_MONITOR 1 1", true, 0, true},
                                           {"NOTIFY_MONITOR 1 2", true, 0, false},
                                           {"NOTIFY_MONITOR x 1", false, 0, false}});
  CheckSwitch(PARSER(ParseThumbnail), {{"FWD ADD_THUMBNAIL_MONITOR 3 0", true, 2, true},
                                       {"FWD ADD_THUMBNAIL_MONITOR 3 1", true, 2, false},
                                       {"FWD ADD_THUMBNAIL_MONITOR 3", false, 0, false}});
}

// 4294967297 is 2^32+1, which would wrap to 1 in 32 bits, so it checks that an out-of-range flag
// is rejected rather than read as on.
TEST(Flags, Table) {
  EXPECT_TRUE(kParser.ParseBlockInput("FWD BLOCK_INPUT 1").on);
  EXPECT_TRUE(kParser.ParseBlockInput("FWD BLOCK_INPUT 0").ok);
  EXPECT_FALSE(kParser.ParseBlockInput("FWD BLOCK_INPUT 0").on);
  EXPECT_FALSE(kParser.ParseBlockInput("FWD BLOCK_INPUT 1\n").ok);
  EXPECT_FALSE(kParser.ParseBlockInput("FWD BLOCK_INPUT 4294967297").ok);
  EXPECT_TRUE(kParser.ParseLiveStatus("FWD ENABLE_SECONDARY_MONITORS 1").on);
  EXPECT_FALSE(kParser.ParseLiveStatus("FWD ENABLE_SECONDARY_MONITORS").ok);
}

// 9007199254740993 is 2^53+1, which a double cannot hold exactly, so it checks integer parsing.
// Text after the JSON's newline is ignored, and JSON right after the keyword with no blank is
// accepted.
TEST(ParseAppServer, Table) {
  auto r = kParser.ParseAppServer(
      "APPSERVER_NOTIFICATION {\"msg_id\":9007199254740993,\"url\":\"https://a/b\"}\nnext");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.server.MsgId, 9007199254740993LL);
  EXPECT_EQ(r.server.Url, "https://a/b");
  EXPECT_TRUE(kParser.ParseAppServer("APPSERVER_NOTIFICATION{}").ok);
  EXPECT_FALSE(kParser.ParseAppServer("APPSERVER_NOTIFICATION {\"msg_id\":1.5}").ok);
  EXPECT_FALSE(kParser.ParseAppServer("APPSERVER_NOTIFICATION {\"url\":1}").ok);
  EXPECT_FALSE(kParser.ParseAppServer("APPSERVER_NOTIFICATION").ok);
  EXPECT_FALSE(kParser.ParseAppServer("APPSERVER_NOTIFICATIO {}").ok);
}

// A blank inside the JSON, even after a colon, fails, as does a non-string ACTION.
TEST(ParseVideoCall, JsonMustHoldNoBlank) {
  auto r = kParser.ParseVideoCAll(
      R"(FWD TANDOR_CALL {"ACTION":"START","CALL_TYPE":"AUDIO","URL":"https://x"})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.action, "START");
  EXPECT_EQ(r.call_type, "AUDIO");
  EXPECT_EQ(r.url, "https://x");
  EXPECT_FALSE(kParser.ParseVideoCAll(R"(FWD TANDOR_CALL {"ACTION": "START"})").ok);
  EXPECT_FALSE(kParser.ParseVideoCAll(R"(FWD TANDOR_CALL {"ACTION":1})").ok);
}

// The url joins webServerName and downloadUrl; enabled is set because "=true" appears in
// downloadUrl. A non-string webServerName still succeeds with an empty url, while JSON without it
// fails.
TEST(ParseVksDownloadURL, Table) {
  auto r = kParser.ParseVksDownloadURL(
      R"(FWD SETUP_VKS_REQUEST {"webServerName":"https://w","downloadUrl":"/d?x=true"})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.url, "https://w/d?x=true");
  EXPECT_TRUE(r.enabled);
  auto n = kParser.ParseVksDownloadURL(R"(FWD SETUP_VKS_REQUEST {"webServerName":3})");
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(n.url, "");
  EXPECT_FALSE(n.enabled);
  EXPECT_FALSE(kParser.ParseVksDownloadURL(R"(FWD SETUP_VKS_REQUEST {"a": 1})").ok);
  EXPECT_FALSE(kParser.ParseVksDownloadURL("FWD SETUP_VKS_REQUEST").ok);
}

}  // namespace
}  // namespace rc::protocol
