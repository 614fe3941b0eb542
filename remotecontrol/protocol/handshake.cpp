/*
 * Builds the session-init message the agent sends and parses the gateway's replies to it.
 * Handshake picks either the fixed text form or the JSON form. The JSON form adds the caller's
 * email, the host name, distribution details and the quick-launch tool list.
 * ParseHandshakeSuccessReply walks a SUCCEEDED reply line by line and hands CLIENT_ID, FEATURES
 * and APP_SETTINGS lines to code that fills one HandshakeSuccess. Any line reported as malformed
 * discards everything gathered and returns a default value with ok false. ParseDiffConReply reads
 * only the second line of a DISCONNECTED reply.
 */
#include "remotecontrol/protocol/handshake.hpp"

#include <unistd.h>

#include <climits>

#include <nlohmann/json.hpp>

#include "internal/JsonHelper/JsonHelper.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/protocol/json_text.hpp"

namespace rc::protocol {

namespace {

// Most lines are fixed placeholders. Only the key, the client id and the auth type vary with the
// input.
std::string TextForm(const commonutils::SettingsJson& settings, const HandshakeArgs& args) {
  std::string out;
  out.reserve(256);
  out += "INIT SESSION 14\n";
  out += "KEY " + settings.Key + "\n";
  out += "CLIENT_ID " + settings.ClientID + "\n";
  out += "HOST AUTH_TOKEN --\n";
  out += "SESSION_TYPE SPEED\n";
  out += "PRESENTER TRUE\n";
  out += "TECHNOLOGY_USED ";
  out += kTechnologyUsed;
  out += "\n";
  out += "OS_TYPE --\n";
  out += "EMAIL --\n";
  out += "TRACKER_ID (null)\n";
  out += "RES 1920 1080 0 JPG 0 0\n";
  out += "SYS_LANG --\n";
  out += "PC_NAME --\n";
  out += "OS_VERSION --\n";
  out += "AUTH_TYPE " + args.auth_type + "\n";
  return out;
}

// The supported-features list: one "QuickLaunch" entry with the tool names (null when none).
std::string FeaturesSupported(const std::vector<std::string>& quick_launch) {
  // ordered_json keeps "name" ahead of "subFeatures" in the output.
  nlohmann::ordered_json feature;
  feature["name"] = "QuickLaunch";
  // An empty tool list is sent as JSON null, not as an empty array.
  feature["subFeatures"] =
      quick_launch.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(quick_launch);
  // The list is turned into text here, and that text is the value JsonForm sets as
  // CP_FEATURES_SUPPORTED.
  return json::Marshal(nlohmann::ordered_json::array({feature}));
}

// The body of the JSON form before the three members added to it.
struct JsonInit {
  std::string Key;
  std::string ClientID;
  std::string DisplayName;
  std::string PcName;
  std::string Host;
  std::string SessionType;
  std::string Presenter;
  std::string TechnologyUsed;
  std::string Email;
  std::string OsType;
  std::string ClVersion;
  std::string Group;
  std::string CP_ARCH;
  bool CP_ISDEBIAN = false;
  std::string CP_OS_TYPE;
  std::string AuthType;
};

// This is the to_json hook nlohmann looks up to convert a JsonInit. Each member goes out under its
// upper-case protocol key, and CP_ISDEBIAN stays a boolean.
void to_json(nlohmann::json& j, const JsonInit& r) {
  j = nlohmann::json{{"KEY", r.Key},
                     {"CLIENT_ID", r.ClientID},
                     {"DISPLAY_NAME", r.DisplayName},
                     {"PC_NAME", r.PcName},
                     {"HOST", r.Host},
                     {"SESSION_TYPE", r.SessionType},
                     {"PRESENTER", r.Presenter},
                     {"TECHNOLOGY_USED", r.TechnologyUsed},
                     {"EMAIL", r.Email},
                     {"OS_TYPE", r.OsType},
                     {"CL_VERSION", r.ClVersion},
                     {"GROUP", r.Group},
                     {"CP_ARCH", r.CP_ARCH},
                     {"CP_ISDEBIAN", r.CP_ISDEBIAN},
                     {"CP_OS_TYPE", r.CP_OS_TYPE},
                     {"AUTH_TYPE", r.AuthType}};
}

std::string JsonForm(const commonutils::Commonutilities& common, const commonutils::SettingsJson& settings,
                     const HandshakeArgs& args) {
  const commonutils::LSBDetails lsb = common.ReadLSBDetails();
  const JsonInit init{
      .Key = settings.Key,
      .ClientID = settings.ClientID,
      .DisplayName = args.email.substr(0, args.email.find('@')),
      .PcName = HostName(),
      .Host = "- -",
      .SessionType = "SPEED",
      .Presenter = args.presenter,
      .TechnologyUsed = std::string(kTechnologyUsed),
      .Email = args.email,
      .OsType = args.os_type,
      .ClVersion = "3",
      .Group = settings.Group,
      .CP_ARCH = lsb.architecture,
      .CP_ISDEBIAN = lsb.isDebian,
      .CP_OS_TYPE = lsb.id,
      .AuthType = args.auth_type,
  };
  auto body = jsonhelper::JsonHelper::From(init);
  // AUTHTOKEN is added only when the key holds something other than whitespace.
  if (!fields::TrimSpace(args.auth_key).empty()) body.Set("AUTHTOKEN", args.auth_key);
  body.Set("CLIENT_BUILD_VERSION", args.agent_version)
      .Set("CP_FEATURES_SUPPORTED", FeaturesSupported(common.QuickLaunchOpts));
  return "INIT_SESSION_JSON " + body.Marshal() + "\n";
}

constexpr std::string_view kParseTag = "ProtocolCommonParser::ParseHandshakeSuccess::";

// Applies one FEATURES line; false when the reply is malformed.
bool ApplyFeatures(std::string_view line, featureList& features) {
  // TrimSet strips any of the characters F, E, A, T, U, R, S and the blank from both ends, not
  // just the word. A JSON object begins with "{" and ends with "}", so it comes through whole.
  nlohmann::json doc = json::Parse(fields::TrimSet(line, "FEATURES "));
  if (!doc.is_object()) return true;  // does not parse: sets nothing
  auto perms = doc.find("permissions");
  // A missing or non-object "permissions" rejects the whole reply. A missing or non-array
  // "features" only leaves every flag false.
  if (perms == doc.end() || !perms->is_object()) return false;
  auto list = perms->find("features");
  if (list == perms->end()) return true;
  logger::Println(kParseTag, " parsed features");
  if (!list->is_array()) return true;
  for (const auto& item : *list) {
    // A non-string entry rejects the reply, while unknown names are ignored. Flags are only ever
    // set, never cleared, so several FEATURES lines add up.
    if (!item.is_string()) return false;
    const auto& name = item.get_ref<const std::string&>();
    if (name == "TWO_WAY_SCREEN_SHARING") {
      features.IsScreenSharingEnabled = true;
      logger::Println(kParseTag, " Screen Sharing Is enabled");
    } else if (name == "ANNOTATION") {
      features.IsAnnotationEnabled = true;
      logger::Println(kParseTag, " Annotation Is enabled");
    } else if (name == "CHAT") {
      features.IsChatEnabled = true;
      logger::Println(kParseTag, " chat Is enabled");
    } else if (name == "FILE_TRANSFER") {
      features.IsFileTransferEnabled = true;
      logger::Println(kParseTag, " fileTransfer is enabled");
    }
  }
  return true;
}

// Maps a notification's display name to its feature id. Any other name gives an empty id.
std::string FeatureIdOf(std::string_view name) {
  if (name == "File Transfer") return "FILE_TRANSFER";
  if (name == "Screenshot") return "SCREEN_SHOT";
  if (name == "Join Session") return "JOIN_SESSION";
  if (name == "Disable remote input") return "DISABLE_INPUT";
  return {};
}

// Fills the table from the "notifications" list; false when the reply is malformed.
bool ApplyNotifications(const nlohmann::json& list, std::vector<Notifications>& table) {
  if (!list.is_array()) return false;
  for (std::size_t j = 0; j < list.size(); ++j) {
    const auto& item = list[j];
    if (!item.is_object()) return false;
    auto name = item.find("name");
    auto message = item.find("message");
    auto enabled = item.find("enabled");
    bool any = name != item.end() || message != item.end() || enabled != item.end();
    // Items past the 20 slots are allowed only as objects without name, message or enabled keys.
    // One that has any of them rejects the reply.
    if (j >= table.size()) {
      if (any) return false;
      continue;
    }
    Notifications& n = table[j];
    if (name != item.end() && name->is_string()) {
      // The name is trimmed before FeatureIdOf, so " Screenshot " maps to SCREEN_SHOT. Values of
      // the wrong type become empty strings or false; they do not reject the reply.
      n.Name = std::string(fields::TrimSpace(name->get_ref<const std::string&>()));
    } else {
      n.Name.clear();
    }
    n.FeatureID = FeatureIdOf(n.Name);
    n.Message = message != item.end() && message->is_string()
                    ? message->get_ref<const std::string&>()
                    : std::string();
    n.Enabled = enabled != item.end() && enabled->is_boolean() && enabled->get<bool>();
  }
  return true;
}

// Applies one APP_SETTINGS line; false when the reply is malformed.
bool ApplyAppSettings(std::string_view line, HandshakeSuccess& out) {
  std::string_view text = fields::TrimSet(line, "APP_SETTINGS ");
  // The raw text is kept even when it is not JSON. The 20 slots are reset before parsing, so a
  // later APP_SETTINGS line replaces earlier entries, and the vector holds 20 entries even when
  // parsing fails.
  out.app_settings = std::string(text);
  out.notifications.assign(kNotificationSlots, Notifications{});
  nlohmann::json doc = json::Parse(text);
  if (!doc.is_object()) return true;
  // A missing or non-numeric value reads as 0.
  auto number = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  auto flag = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_boolean() && it->get<bool>();
  };
  SessionSettings& s = out.settings;
  s.ClipBoardSettings = number("clipboard_settings");
  s.IdleTimeoutAction = number("idle_time_out_action");
  s.IdleTimeOutDuration = number("idle_time_out_duration");
  s.UninstallAfterRs = flag("remove_agent_after_rs");
  s.LockScreenOnDisconnect = flag("lock_screen_on_disconnection");
  s.IsIdleTimeOutEnabled = flag("enable_idle_time_out");
  auto list = doc.find("notifications");
  if (list == doc.end()) return true;
  return ApplyNotifications(*list, out.notifications);
}

}  // namespace

std::string HostName() {
  // The buffer starts zeroed and one byte less than its size is passed, so a terminating zero
  // remains even if the name is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "-1";
  return name;
}

std::string Handshake(const commonutils::Commonutilities& common, const commonutils::SettingsJson& settings,
                      const HandshakeArgs& args) {
  return args.json_form ? JsonForm(common, settings, args) : TextForm(settings, args);
}

HandshakeSuccess ParseHandshakeSuccessReply(std::string_view text) {
  HandshakeSuccess out;
  // Without the SUCCEEDED prefix, ok stays false and every setting keeps its default, including
  // Cid "-1".
  if (!fields::HasPrefix(text, "SUCCEEDED")) return out;
  std::size_t start = 0;
  // The <= lets a last line without a line end be read. Once end reaches text.size(), start
  // becomes size plus 1 and the loop stops. Text ending in "\n" yields a final empty line that
  // matches no prefix.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Lines are matched by prefix only, and the SUCCEEDED line itself matches none of these.
    if (fields::HasPrefix(line, "CLIENT_ID")) {
      auto cid = fields::At(line, 1);
      // A CLIENT_ID line with no second field rejects the reply and drops everything already read.
      if (!cid) return HandshakeSuccess{};
      out.settings.Cid = std::string(*cid);
    } else if (fields::HasPrefix(line, "FEATURES")) {
      if (!ApplyFeatures(line, out.settings.FeatureList)) return HandshakeSuccess{};
    } else if (fields::HasPrefix(line, "APP_SETTINGS")) {
      if (!ApplyAppSettings(line, out)) return HandshakeSuccess{};
    }
  }
  // ok is set even when no CLIENT_ID line came, in which case Cid stays "-1".
  out.ok = true;
  return out;
}

DiffCon ParseDiffConReply(std::string_view text) {
  DiffCon out;
  if (!fields::HasPrefix(text, "DISCONNECTED")) return out;
  std::size_t nl = text.find('\n');
  // A reply of a single line leaves ok false.
  if (nl == std::string_view::npos) return out;
  std::string_view line = text.substr(nl + 1);
  line = line.substr(0, line.find('\n'));
  // Field 0 exists for any text, even empty text, so this dereference always has a value.
  std::string_view keyword = *fields::At(line, 0);
  if (keyword == "DIFFCONN") {
    // These are the fourth and fifth fields. For "DIFFCONN a b host 9000", first is "host" and
    // second is "9000". If either field is missing, ok stays false.
    auto host = fields::At(line, 3);
    auto port = fields::At(line, 4);
    if (!host || !port) return out;
    out.kind = "DIFFCONN";
    out.first = std::string(*host);
    out.second = std::string(*port);
  } else if (keyword == "DUPLICATE") {
    out.kind = "DUPLICATE";
  } else {
    // For any other keyword the whole trimmed line becomes kind, and ok is set as well.
    out.kind = std::string(fields::TrimSpace(line));
  }
  out.ok = true;
  return out;
}

}  // namespace rc::protocol
