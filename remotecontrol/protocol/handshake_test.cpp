/*
 * Checks the session-opening message that Handshake builds and the replies that
 * ParseHandshakeSuccessReply and ParseDiffConReply decode. Each Handshake test gets its config
 * from Settings and Common. Common supplies the quick-launch options and the Debian tool set,
 * written once as small shell programs in a temporary directory. The HandshakeArgs values choose
 * between the line-based INIT SESSION text and the INIT_SESSION_JSON object. The reply tests check
 * which lines and JSON shapes make a reply fail, which are skipped, and which fill the settings
 * and notification list.
 */
#include <gtest/gtest.h>

#include "remotecontrol/protocol/handshake.hpp"
#include "remotecontrol/protocol/json_text.hpp"
#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"

namespace rc::protocol {
namespace {

// The key and client id appear in both message forms as KEY and CLIENT_ID; the group appears only
// in the JSON form, as GROUP.
commonutils::SettingsJson Settings() {
  commonutils::SettingsJson s;
  s.Key = "SESSKEY";
  s.ClientID = "CID9";
  s.Group = "grp";
  return s;
}

// Distribution tools that report a Debian system on x86_64.
struct DebianTools {
  // Each tool is a real executable script, so Handshake runs it as it would the system one.
  // lsb_release answers only the -is, -ds and -rs queries. Its "Debian" answer shows up as
  // CP_OS_TYPE and CP_ISDEBIAN, and the arch output "x86_64" shows up as CP_ARCH "64".
  DebianTools() {
    tools.dpkg = testing::WriteProgram(dir.path() / "dpkg", "exit 0").string();
    tools.lsb_release = testing::WriteProgram(dir.path() / "lsb_release",
                                              "case $1 in -is) echo Debian;; -ds) echo 'Debian 12';; -rs) echo 12;; esac")
                            .string();
    tools.arch = testing::WriteProgram(dir.path() / "arch", "echo x86_64").string();
  }
  testing::TempDir dir;
  commonutils::SystemTools tools;
};

commonutils::Commonutilities Common(std::vector<std::string> options) {
  // Being a function-local static, the scripts are written on the first call and shared by every
  // later test until the program exits.
  static const DebianTools debian;
  commonutils::Commonutilities c;
  // These options become the QuickLaunch subFeatures list inside CP_FEATURES_SUPPORTED.
  c.QuickLaunchOpts = std::move(options);
  c.Tools = debian.tools;
  return c;
}

TEST(Handshake, TextForm) {
  // The sixth value is false, so the text form is produced. In it the email, OS and token
  // arguments do not appear (EMAIL --, OS_TYPE --, HOST AUTH_TOKEN --), while the seventh value
  // becomes AUTH_TYPE.
  HandshakeArgs args{"a@b.c", "FALSE", "linux", "AK", "1.2", false, "EMAIL"};
  EXPECT_EQ(Handshake(Common({}), Settings(), args),
            "INIT SESSION 14\nKEY SESSKEY\nCLIENT_ID CID9\nHOST AUTH_TOKEN --\n"
            "SESSION_TYPE SPEED\nPRESENTER TRUE\nTECHNOLOGY_USED CPP\nOS_TYPE --\nEMAIL --\n"
            "TRACKER_ID (null)\nRES 1920 1080 0 JPG 0 0\nSYS_LANG --\nPC_NAME --\n"
            "OS_VERSION --\nAUTH_TYPE EMAIL\n");
}

TEST(Handshake, JsonForm) {
  HandshakeArgs args{"ann<x>@corp.example", "TRUE", "linux-arm", " tok ", "2.0.1", true, "SSO"};
  std::string host;
  // The host name is encoded with the same string writer, so the expected text matches whatever
  // machine runs the test.
  json::AppendString(host, HostName());
  // CP_FEATURES_SUPPORTED holds JSON text as a string value, which is why its quotes are escaped
  // twice.
  EXPECT_EQ(Handshake(Common({"gedit", "nautilus"}), Settings(), args),
            "INIT_SESSION_JSON {\"AUTHTOKEN\":\" tok \",\"AUTH_TYPE\":\"SSO\","
            "\"CLIENT_BUILD_VERSION\":\"2.0.1\",\"CLIENT_ID\":\"CID9\",\"CL_VERSION\":\"3\","
            "\"CP_ARCH\":\"64\",\"CP_FEATURES_SUPPORTED\":\"[{\\\"name\\\":\\\"QuickLaunch\\\","
            "\\\"subFeatures\\\":[\\\"gedit\\\",\\\"nautilus\\\"]}]\",\"CP_ISDEBIAN\":true,"
            "\"CP_OS_TYPE\":\"Debian\",\"DISPLAY_NAME\":\"ann\\u003cx\\u003e\","
            "\"EMAIL\":\"ann\\u003cx\\u003e@corp.example\",\"GROUP\":\"grp\",\"HOST\":\"- -\","
            "\"KEY\":\"SESSKEY\",\"OS_TYPE\":\"linux-arm\",\"PC_NAME\":" +
                host +
                ",\"PRESENTER\":\"TRUE\",\"SESSION_TYPE\":\"SPEED\",\"TECHNOLOGY_USED\":\"CPP\"}\n");
}

TEST(Handshake, JsonFormBlankKeyAndEmptyMail) {
  // A token made only of blanks and tabs drops the AUTHTOKEN key, which makes AUTH_TYPE the first
  // key. An empty email gives an empty DISPLAY_NAME, and no quick-launch options give subFeatures
  // null.
  HandshakeArgs args{"", "TRUE", "linux", " \t ", "1", true, "X"};
  std::string msg = Handshake(Common({}), Settings(), args);
  EXPECT_EQ(msg.find("AUTHTOKEN"), std::string::npos);
  EXPECT_NE(msg.find("\"DISPLAY_NAME\":\"\""), std::string::npos);
  EXPECT_NE(msg.find("\\\"subFeatures\\\":null"), std::string::npos);
  EXPECT_TRUE(msg.starts_with("INIT_SESSION_JSON {\"AUTH_TYPE\":\"X\""));
  EXPECT_TRUE(msg.ends_with("}\n"));
}

TEST(ParseHandshakeSuccess, Bare) {
  // A bare SUCCEEDED is accepted with defaults: Cid "-1", no features, no notifications and empty
  // app settings.
  auto r = ParseHandshakeSuccessReply("SUCCEEDED");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.settings.Cid, "-1");
  EXPECT_FALSE(r.settings.FeatureList.IsChatEnabled);
  EXPECT_TRUE(r.notifications.empty());
  EXPECT_EQ(r.app_settings, "");
  // SUCCEEDED must be the first line; a later one does not count, and empty input fails.
  EXPECT_FALSE(ParseHandshakeSuccessReply("FAILED\nSUCCEEDED").ok);
  EXPECT_FALSE(ParseHandshakeSuccessReply("").ok);
}

TEST(ParseHandshakeSuccess, FeaturesAndClientId) {
  // CLIENT_ID takes only its first value ("c42 x" gives "c42"). Each string in
  // permissions.features turns on its matching flag, and unknown names such as OTHER are skipped.
  auto r = ParseHandshakeSuccessReply(
      "SUCCEEDED\nCLIENT_ID c42 x\n"
      "FEATURES {\"permissions\":{\"features\":[\"CHAT\",\"FILE_TRANSFER\",\"OTHER\"]}}\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.settings.Cid, "c42");
  EXPECT_TRUE(r.settings.FeatureList.IsChatEnabled);
  EXPECT_TRUE(r.settings.FeatureList.IsFileTransferEnabled);
  EXPECT_FALSE(r.settings.FeatureList.IsScreenSharingEnabled);
  EXPECT_FALSE(r.settings.FeatureList.IsAnnotationEnabled);
}

TEST(ParseHandshakeSuccess, MalformedAndIgnored) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A FEATURES object fails when permissions is missing or not an object, or when features is an
  // array holding a non-string. Features given as a single string, or text that is not JSON, are
  // skipped. CLIENT_ID fails with no field, but an empty field after a blank passes. Notifications
  // must be an array of objects. CRLF line ends are accepted.
  const Case cases[] = {
      {"SUCCEEDED\nFEATURES {\"permissions\":\"all\"}", false},
      {"SUCCEEDED\nFEATURES {\"other\":1}", false},
      {"SUCCEEDED\nFEATURES {\"permissions\":{\"features\":[1]}}", false},
      {"SUCCEEDED\nFEATURES {\"permissions\":{\"features\":\"CHAT\"}}", true},
      {"SUCCEEDED\nFEATURES not json", true},
      {"SUCCEEDED\nCLIENT_ID", false},
      {"SUCCEEDED\nCLIENT_ID ", true},
      {"SUCCEEDED\nAPP_SETTINGS {\"notifications\":{}}", false},
      {"SUCCEEDED\nAPP_SETTINGS {\"notifications\":[1]}", false},
      {"SUCCEEDED\nAPP_SETTINGS not json", true},
      {"SUCCEEDED\r\nCLIENT_ID c1\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHandshakeSuccessReply(c.text).ok, c.ok) << c.text;
}

// Builds a JSON array of count enabled entries named n0, n1, and so on; for example, 2 gives
// [{"name":"n0","enabled":true},{"name":"n1","enabled":true}].
std::string NotificationList(int count) {
  std::string list = "[";
  for (int i = 0; i < count; ++i) {
    if (i) list += ",";
    list += "{\"name\":\"n" + std::to_string(i) + "\",\"enabled\":true}";
  }
  return list + "]";
}

TEST(ParseHandshakeSuccess, AppSettings) {
  // Values of the wrong type are skipped rather than failing the reply. A clipboard_settings of
  // "1" as text leaves 0, and remove_agent_after_rs "true" as text leaves false.
  auto r = ParseHandshakeSuccessReply(
      "SUCCEEDED\nAPP_SETTINGS {\"clipboard_settings\":\"1\",\"idle_time_out_duration\":30.5,"
      "\"idle_time_out_action\":2,\"enable_idle_time_out\":true,\"remove_agent_after_rs\":\"true\","
      "\"notifications\":[{\"name\":\"  File Transfer \",\"message\":\"m\",\"enabled\":true},"
      "{\"name\":5,\"enabled\":\"yes\"},{\"name\":\"Screenshot\"}]}");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.settings.ClipBoardSettings, 0);
  EXPECT_EQ(r.settings.IdleTimeOutDuration, 30.5);
  EXPECT_EQ(r.settings.IdleTimeoutAction, 2);
  EXPECT_TRUE(r.settings.IsIdleTimeOutEnabled);
  EXPECT_FALSE(r.settings.UninstallAfterRs);
  // The notification list always has twenty entries; entries the reply does not give stay empty.
  ASSERT_EQ(r.notifications.size(), 20u);
  // Names are trimmed, and FeatureID is derived from the name: "File Transfer" gives FILE_TRANSFER
  // and "Screenshot" gives SCREEN_SHOT.
  EXPECT_EQ(r.notifications[0].Name, "File Transfer");
  EXPECT_EQ(r.notifications[0].FeatureID, "FILE_TRANSFER");
  EXPECT_EQ(r.notifications[0].Message, "m");
  EXPECT_TRUE(r.notifications[0].Enabled);
  EXPECT_EQ(r.notifications[1].Name, "");
  EXPECT_FALSE(r.notifications[1].Enabled);
  EXPECT_EQ(r.notifications[2].FeatureID, "SCREEN_SHOT");
  EXPECT_EQ(r.notifications[19].Name, "");
  // app_settings keeps the raw JSON text of the APP_SETTINGS line.
  EXPECT_EQ(r.app_settings.substr(0, 22), "{\"clipboard_settings\":");

  auto twenty = ParseHandshakeSuccessReply("SUCCEEDED\nAPP_SETTINGS {\"notifications\":" +
                                           NotificationList(20) + "}");
  ASSERT_TRUE(twenty.ok);
  EXPECT_EQ(twenty.notifications[19].Name, "n19");
  // Twenty named entries pass and twenty-one fail. Twenty named entries plus one empty {} are
  // still accepted.
  EXPECT_FALSE(ParseHandshakeSuccessReply("SUCCEEDED\nAPP_SETTINGS {\"notifications\":" +
                                          NotificationList(21) + "}")
                   .ok);
  EXPECT_TRUE(ParseHandshakeSuccessReply(
                  "SUCCEEDED\nAPP_SETTINGS {\"notifications\":" +
                  NotificationList(20).substr(0, NotificationList(20).size() - 1) + ",{}]}")
                  .ok);
}

TEST(ParseDiffCon, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* kind;
    const char* first;
    const char* second;
  };
  // The first line must be DISCONNECTED, and the kind comes from the second line. DIFFCONN needs
  // both host and port, taken from fields 3 and 4. DUPLICATE drops its arguments. Any other second
  // line is trimmed of blanks and the carriage return and becomes the kind as a whole. An empty
  // second line is accepted with an empty kind.
  const Case cases[] = {
      {"DISCONNECTED", false, "", "", ""},
      {"DISCONNECTED\nDIFFCONN a b gw2.example 443", true, "DIFFCONN", "gw2.example", "443"},
      {"DISCONNECTED\nDIFFCONN a b gw2.example 443\nmore", true, "DIFFCONN", "gw2.example", "443"},
      {"DISCONNECTED\nDIFFCONN a b gw2.example", false, "", "", ""},
      {"DISCONNECTED\nDUPLICATE x", true, "DUPLICATE", "", ""},
      {"DISCONNECTED\n  SESSION EXPIRED \r", true, "SESSION EXPIRED", "", ""},
      {"DISCONNECTED\n", true, "", "", ""},
      {"CONNECTED\nDUPLICATE", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseDiffConReply(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.first, c.first) << c.text;
    EXPECT_EQ(r.second, c.second) << c.text;
  }
}

}  // namespace
}  // namespace rc::protocol
