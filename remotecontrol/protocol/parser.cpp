/*
 * Decodes gateway, forwarded and UI-pipe messages into small result records. Each ProtocolParser
 * method first checks a fixed keyword prefix, then either takes blank-separated fields by index
 * through the fields helpers or parses one field or line as JSON. The methods read only their
 * argument, so they can be called in any order. A mismatch or a bad required field returns an
 * empty result whose ok is false. Shared helpers cover the repeated shapes: pipe lines, monitor
 * switches, flags in field 2, and strictly typed JSON text keys.
 */
#include <nlohmann/json.hpp>

#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/protocol/json_text.hpp"
#include "remotecontrol/protocol/parsers.hpp"

namespace rc::protocol {

namespace {

// Copies both views into owned strings, so the result stays valid after the message buffer goes
// away.
TextResult Ok(std::string_view first = {}, std::string_view second = {}) {
  return {true, std::string(first), std::string(second)};
}

// A UI-pipe line: ok whenever the keyword matches; the rest is the text after the first blank.
TextResult PipeLine(std::string_view text, std::string_view keyword) {
  if (!fields::HasPrefix(text, keyword)) return {};
  return Ok(fields::From(text, 1));
}

// Fields 1 and 2 as a monitor number counted from 1 and an on flag.
MonitorSwitchResult MonitorSwitch(std::string_view text, std::string_view keyword) {
  if (!fields::HasPrefix(text, keyword)) return {};
  // INT32_MIN is rejected so that *id - 1 cannot overflow. For example, "LIVE_MONITOR 2 1" gives
  // monitor 1 turned on. Any on value other than 1 means off.
  auto id = fields::Int32At(text, 1);
  auto on = fields::Int32At(text, 2);
  if (!id || !on || *id == INT32_MIN) return {};
  return {*id - 1, *on == 1, true};
}

// Field 0 is the first word of the keyword, so in "FWD BLOCK_INPUT 1" field 2 is "1" and the flag
// is true.
FlagResult FlagAt2(std::string_view text, std::string_view keyword) {
  if (!fields::HasPrefix(text, keyword)) return {};
  auto v = fields::Int32At(text, 2);
  if (!v) return {};
  return {*v == 1, true};
}

// Returns one field by index; the message fails when the field does not exist.
TextResult FieldResult(std::string_view text, std::string_view keyword, std::size_t index) {
  if (!fields::HasPrefix(text, keyword)) return {};
  auto f = fields::At(text, index);
  if (!f) return {};
  return Ok(*f);
}

// Reads `key` as a text into `field`; false when present with another type.
bool StrictText(const nlohmann::json& doc, const char* key, std::string& field) {
  auto it = doc.find(key);
  // A key that is absent or null leaves field as it was and still counts as success.
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  field = it->get_ref<const std::string&>();
  return true;
}

}  // namespace

TextResult ProtocolParser::ParseACT(std::string_view text) const {
  if (!fields::HasPrefix(text, "ACT")) return {};
  // The longer REJECTED USER_DONOT_SUPPORT prefix must be tested before the plain REJECTED one,
  // which would also match it.
  if (fields::HasPrefix(text, "ACT ROLE_CHANGE REJECTED USER_DONOT_SUPPORT")) return Ok("NO_SUPPORT");
  if (fields::HasPrefix(text, "ACT ROLE_CHANGE TURN_TO VIEWER")) return Ok("TURN_TO VIEWER");
  if (fields::HasPrefix(text, "ACT ROLE_CHANGE REJECTED")) return Ok("REJECTED");
  if (fields::HasPrefix(text, "ACT ROLE_CHANGE REQUEST")) {
    // The requester is field 3; for example, "ACT ROLE_CHANGE REQUEST bob" gives ("REQUEST",
    // "bob"), and a request with no field 3 fails.
    auto arg = fields::At(text, 3);
    if (!arg) return {};
    return Ok("REQUEST", *arg);
  }
  if (fields::HasPrefix(text, "ACT ROLE_CHANGE TURN_TO AGENT")) return Ok("RoleChange");
  return {};
}

TextResult ProtocolParser::ParseATT(std::string_view text) const {
  if (!fields::HasPrefix(text, "ATT")) return {};
  // The text from field 3 onward is passed along, so "ATT STOP NOW user left" gives ("exit", "user
  // left").
  if (fields::HasPrefix(text, "ATT STOP NOW")) return Ok("exit", fields::From(text, 3));
  if (fields::HasPrefix(text, "ATT CONN UP")) return Ok("start");
  if (fields::HasPrefix(text, "ATT STOP_ALLCUR")) return Ok("exit");
  if (fields::HasPrefix(text, "ATT STOP ALL")) return Ok("exit");
  return {};
}

bool ProtocolParser::ParseAltTab(std::string_view text) const {
  return fields::HasPrefix(text, "FWD ALT_TAB");
}

AppServerResult ProtocolParser::ParseAppServer(std::string_view text) const {
  constexpr std::string_view kKeyword = "APPSERVER_NOTIFICATION";
  if (!fields::HasPrefix(text, kKeyword)) return {};
  // Only the first line is parsed, and the JSON starts right after the keyword, with or without a
  // blank between.
  nlohmann::json doc = json::Parse(fields::FirstLine(text).substr(kKeyword.size()));
  if (!doc.is_object()) return {};
  AppServerResult out;
  // When present, url must be text; any other type fails the whole message.
  if (!StrictText(doc, "url", out.server.Url)) return {};
  auto id = doc.find("msg_id");
  if (id != doc.end() && !id->is_null()) {
    // nlohmann stores non-negative integers as unsigned, and is_number_integer is also true for
    // them, so this branch must come first. Values above INT64_MAX are refused instead of
    // wrapping. Floats and strings fail.
    if (id->is_number_unsigned()) {
      if (id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
      out.server.MsgId = static_cast<std::int64_t>(id->get<std::uint64_t>());
    } else if (id->is_number_integer()) {
      out.server.MsgId = id->get<std::int64_t>();
    } else {
      return {};
    }
  }
  out.ok = true;
  return out;
}

FlagResult ProtocolParser::ParseBlockInput(std::string_view text) const {
  return FlagAt2(text, "FWD BLOCK_INPUT");
}

TextResult ProtocolParser::ParseButtonClick(std::string_view text) const {
  return PipeLine(text, "buttonClicked");
}

TextResult ProtocolParser::ParseChat(std::string_view text) const { return PipeLine(text, "chat"); }

TextResult ProtocolParser::ParseClipboard(std::string_view text) const {
  return PipeLine(text, "clipboard");
}

bool ProtocolParser::ParseCtrlAltDelete(std::string_view text) const {
  return fields::HasPrefix(text, "FWD CTRL_ALT_DEL");
}

TextResult ProtocolParser::ParseDemo(std::string_view text) const {
  return FieldResult(text, "CTRL ASK", 2);
}

DiffCon ProtocolParser::ParseDiffCon(std::string_view text) const {
  return ParseDiffConReply(text);
}

// The gateway comes from the second-to-last field and the port from the last. For example,
// "SWITCHGW x host 443" gives ("host", "443"). The message fails when there is no second-to-last
// field.
TextResult ProtocolParser::ParseGwSwitch(std::string_view text) const {
  if (!fields::HasPrefix(text, "SWITCHGW")) return {};
  auto second_last = fields::SecondLast(text);
  if (!second_last) return {};
  return Ok(*second_last, fields::Last(text));
}

TextResult ProtocolParser::ParseImageQuality(std::string_view text) const {
  return FieldResult(text, "FWD IMG_QUALITY", 3);
}

MonitorSwitchResult ProtocolParser::ParseLiveMonitor(std::string_view text) const {
  return MonitorSwitch(text, "LIVE_MONITOR");
}

FlagResult ProtocolParser::ParseLiveStatus(std::string_view text) const {
  return FlagAt2(text, "FWD ENABLE_SECONDARY_MONITORS");
}

MonitorSwitchResult ProtocolParser::ParseMonitorNotify(std::string_view text) const {
  return MonitorSwitch(text, "NOTIFY_MONITOR");
}

bool ProtocolParser::ParsePing(std::string_view text) const {
  return fields::HasPrefix(text, "PINGGW");
}

TextResult ProtocolParser::ParsePipeDialogResponse(std::string_view text) const {
  return PipeLine(text, "dialogResponse");
}

TextResult ProtocolParser::ParsePipeMonitor(std::string_view text) const {
  return PipeLine(text, "monitorData");
}

TextResult ProtocolParser::ParsePower(std::string_view text) const {
  // Every FWD message is tested against the endings over its whole text, so the action word may
  // follow any fields.
  if (!fields::HasPrefix(text, "FWD")) return {};
  if (fields::HasSuffix(text, "NORMAL_REBOOT_REQUEST")) return Ok("Restart");
  if (fields::HasSuffix(text, "PO_SHUTDOWN")) return Ok("PowerOff");
  if (fields::HasSuffix(text, "PO_LOGOFF_USER")) return Ok("Logout");
  if (fields::HasSuffix(text, "SERVICE_MODE")) return Ok("Service");
  if (fields::HasSuffix(text, "PO_LOCK_USER")) return Ok("Lock");
  return {};
}

TextResult ProtocolParser::ParseQuickLaunch(std::string_view text) const {
  return FieldResult(text, "FWD QUICK_LAUNCH", 3);
}

// Nothing sends this message; it is never recognised.
TextResult ProtocolParser::ParseService(std::string_view) const { return {}; }

MonitorSwitchResult ProtocolParser::ParseThumbnail(std::string_view text) const {
  if (!fields::HasPrefix(text, "FWD ADD_THUMBNAIL_MONITOR")) return {};
  auto id = fields::Int32At(text, 2);
  auto flag = fields::Int32At(text, 3);
  if (!id || !flag || *id == INT32_MIN) return {};
  // The flag is true when field 3 is 0, the reverse of MonitorSwitch; the monitor is likewise
  // counted from 1.
  return {*id - 1, *flag == 0, true};
}

// Nothing sends this message; it is never recognised.
TimeoutConfirmationResult ProtocolParser::ParseTimeoutSessionConfirmation(std::string_view) const {
  return {};
}

VksResult ProtocolParser::ParseVksDownloadURL(std::string_view text) const {
  if (!fields::HasPrefix(text, "FWD SETUP_VKS_REQUEST")) return {};
  auto field = fields::At(text, 2);
  if (!field) return {};
  // The JSON must sit in field 2 alone. Keys that are missing or not text read as empty.
  nlohmann::json doc = json::Parse(*field);
  if (!doc.is_object()) return {};
  auto text_of = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get_ref<const std::string&>() : std::string();
  };
  std::string download = text_of("downloadUrl");
  VksResult out;
  // For example, webServerName "h" and downloadUrl "/d?e=true" give the url "h/d?e=true" with
  // enabled true.
  out.enabled = download.find("=true") != std::string::npos;
  out.url = text_of("webServerName") + download;
  out.ok = true;
  return out;
}

TextResult ProtocolParser::ParseUserConsent(std::string_view text) const {
  if (!fields::HasPrefix(text, "FWD USER_CONCERN_REQUEST")) return {};
  std::string joined;
  // All blanks after field 2 are removed, so JSON split across fields is joined again. This also
  // removes blanks inside its string values.
  for (char c : fields::From(text, 2)) {
    if (c != ' ') joined += c;
  }
  nlohmann::json doc = json::Parse(joined);
  if (!doc.is_object()) return {};
  std::string client, feature;
  if (!StrictText(doc, "client_id", client) || !StrictText(doc, "feature_id", feature)) return {};
  // The feature goes first and the client second; both are empty when absent.
  return Ok(feature, client);
}

VideoCallResult ProtocolParser::ParseVideoCAll(std::string_view text) const {
  if (!fields::HasPrefix(text, "FWD TANDOR_CALL")) return {};
  auto field = fields::At(text, 2);
  if (!field) return {};
  nlohmann::json doc = json::Parse(*field);
  if (!doc.is_object()) return {};
  VideoCallResult out;
  std::string confirmation;
  // All four keys must be text or absent; any other type fails the message.
  if (!StrictText(doc, "URL", out.url) || !StrictText(doc, "CALL_TYPE", out.call_type) ||
      !StrictText(doc, "ACTION", out.action) ||
      !StrictText(doc, "USER_CONFIRMATION_REQ", confirmation)) {
    return {};
  }
  out.ok = true;
  return out;
}

TextResult ProtocolParser::ParseZipFolder(std::string_view text) const {
  return PipeLine(text, "zip_folder");
}

TextResult ProtocolParser::ParserChat(std::string_view text) const {
  if (!fields::HasPrefix(text, "CMD CHAT")) return {};
  // Fields 3 and 4 are both required.
  auto a = fields::At(text, 3);
  auto b = fields::At(text, 4);
  if (!a || !b) return {};
  return Ok(*a, *b);
}

// Also true for every CMD CHAT message, since only the prefix is compared.
bool ProtocolParser::ParserCmd(std::string_view text) const { return fields::HasPrefix(text, "CMD"); }

}  // namespace rc::protocol
