/*
 * Builds each outgoing gateway and pipe line as a finished string, with the line end already in
 * the format where there is one. Plain lines are filled in with fmt::format; JSON-bodied lines
 * collect an nlohmann object, serialise it with json::Marshal and put a fixed verb in front. Every
 * method is const and reads only its arguments, so one encoder can serve any caller in any order.
 * DesktopEnvLine, a free function, turns raw xprop text into the line that GetDesktopEnv returns.
 */
#include "remotecontrol/protocol/encoder.hpp"

#include <fmt/format.h>

#include "internal/logger/logger.hpp"
#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/protocol/json_text.hpp"

namespace rc::protocol {

std::string RemoteEncoder::SharingStatus(int status) const {
  return fmt::format("FWD SHARING_STATUS {}\n", status);
}

std::string RemoteEncoder::SessionBlocked(bool blocked) const {
  return blocked ? "ATT SHARE STOP\n" : "ATT SHARE START\n";
}

std::string RemoteEncoder::AllowControl(std::string_view client_id, std::string_view answer) const {
  return fmt::format("CTRL {} {}\n", client_id, answer);
}

std::string RemoteEncoder::SwapScreen(std::string_view first, std::string_view second) const {
  return fmt::format("ACT ROLE_CHANGE {} {}\n", first, second);
}

std::string RemoteEncoder::NumOfMonitors(int count) const {
  return fmt::format("NUMOFMONITORS {}\n", count);
}

std::string RemoteEncoder::CurrentMonitor(MonitorID id) const {
  // Monitor IDs are zero-based here but one-based on the wire, so id 0 becomes "CUR_MONITOR 1";
  // the value is widened to 64 bits before the increment.
  return fmt::format("CUR_MONITOR {}\n", static_cast<std::int64_t>(id) + 1);
}

std::string RemoteEncoder::Resolution(const Rectangle& rect, MonitorID id,
                                      std::int64_t sequence) const {
  // Sizes come from the corners after widening, and each is sent twice around "JPG": Min (1920,0),
  // Max (3840,1080), id 1 and sequence 5 give "RES 1920 1080 5 JPG 1920 1080 2".
  const std::int64_t w = static_cast<std::int64_t>(rect.Max.X) - rect.Min.X;
  const std::int64_t h = static_cast<std::int64_t>(rect.Max.Y) - rect.Min.Y;
  return fmt::format("RES {} {} {} {} {} {} {}\n", w, h, sequence, "JPG", w, h,
                     static_cast<std::int64_t>(id) + 1);
}

std::string RemoteEncoder::EchoResponse() const { return "ATT ECHO RESP OK\n"; }

std::string RemoteEncoder::ServiceStatus(bool running) const {
  return fmt::format("FWD AGENT_SERVICE_DETAILS {} 1\n", running ? 1 : 0);
}

std::string RemoteEncoder::ImageQuality(std::string_view quality) const {
  return fmt::format("FWD IMAGE_QUALITY_DETAILS {}\n", quality);
}

std::string RemoteEncoder::RebootProtocol(std::string_view status) const {
  return fmt::format("FWD REBOOT_STATUS {}\n", status);
}

std::string RemoteEncoder::ChatMessageProtocol(std::string_view text) const {
  // From here on most formats end in "\r\n" rather than "\n"; the peer sees whatever ending each
  // format string holds.
  return fmt::format("CMD CHAT MSG -1 {}\r\n", text);
}

std::string RemoteEncoder::EncodeConfigureVksStatus(std::string_view status) const {
  return fmt::format("FWD SETUP_VKS_STATUS {}\r\n", status);
}

std::string RemoteEncoder::EncodeAllowBlockInput(int value) const {
  return fmt::format("FWD REMOTE_INPUTS_CONTROL_LOCK_STATUS {}\r\n", value);
}

std::string RemoteEncoder::EncodeLiveMonitorStatus(params::Status status) const {
  // Only NotSet and Enabled show the view; Disabled and any other value, even one cast from an
  // unnamed number, give 0.
  const int shown = status == params::Status::NotSet || status == params::Status::Enabled ? 1 : 0;
  return fmt::format("FWD SHOW_LIVE_MONITOR_VIEW {}\r\n", shown);
}

std::string RemoteEncoder::IdleTimeoutConfirmation() const {
  return "QP2 -1 IDLE_TIMEOUT SESSION_END_CONFIRMATION\r\n";
}

std::string RemoteEncoder::EncodeDiableEnableInput(std::string_view text) const {
  // No line end is added, so "1\n" passes through as "FWD BLOCK_INPUT 1\n" while "1" gives an
  // unterminated line.
  return fmt::format("FWD BLOCK_INPUT {}", text);
}

std::string RemoteEncoder::EncodeJoinConfirmation(std::string_view first,
                                                  std::string_view second) const {
  return fmt::format("{} {}", first, second);
}

// Nothing sends these two; they have no text of their own.
std::string RemoteEncoder::DisplayError(std::string_view) const { return {}; }
std::string RemoteEncoder::ExitSession(std::string_view) const { return {}; }

std::string RemoteEncoder::PipeSessionStatus(std::string_view status) const {
  return fmt::format("sessionStatus {}\r\n", status);
}

std::string RemoteEncoder::PipeSwap(std::string_view text) const {
  return fmt::format("initSwap {}\r\n", text);
}

std::string RemoteEncoder::PipeDialogPrompt(std::string_view text) const {
  return fmt::format("dialogPrompt {}\r\n", text);
}

std::string RemoteEncoder::PipeSessionKey(std::string_view key) const {
  return fmt::format("sessionKey {}\r\n", key);
}

std::expected<std::string, std::string> RemoteEncoder::AgentSettings(
    std::span<const Notifications> list) const {
  // A plain nlohmann::json object prints its keys sorted, whatever the order of the list; an empty
  // list yields "{}".
  nlohmann::json switches = nlohmann::json::object();
  for (const Notifications& n : list) {
    const char* key = nullptr;
    // Screenshot and Clipboard sharing must match exactly, while File Transfer is compared after
    // trimming surrounding whitespace; other names are skipped and a repeated name overwrites the
    // earlier value.
    if (n.Name == "Screenshot") {
      key = "ConfirmationNeededForScreenShot";
    } else if (n.Name == "Clipboard sharing") {
      key = "ConfirmationNeededForClipboard";
    } else if (fields::TrimSpace(n.Name) == "File Transfer") {
      key = "ConfirmationNeededForFileTransfer";
    }
    if (key) switches[key] = n.Enabled ? 1 : 0;
  }
  std::string body = json::Marshal(switches);
  std::map<std::string, int> table;
  // A sorted name-to-flag copy is logged beside the body; every stored value is an int, so the
  // conversion holds.
  for (auto it = switches.begin(); it != switches.end(); ++it) table[it.key()] = it->get<int>();
  logger::Println("", table, body);
  return "FWD AGENT_SETTINGS " + body + "\n";
}

std::expected<std::string, std::string> RemoteEncoder::ResponseProtocol(
    std::string_view answer) const {
  // The answer is read as separate fields: at least five are needed, field 0 is never read and
  // anything past field 4 is ignored. "userConcern approved c1 FILE_TRANSFER true" gives client
  // c1, feature FILE_TRANSFER and apply_for_session the string "true".
  if (fields::Count(answer) < 5) {
    return std::unexpected(fmt::format("user concern response needs 5 fields, got {}",
                                       fields::Count(answer)));
  }
  nlohmann::json body;
  // Only the exact lowercase "approved" maps to allow; "Approved" or anything else becomes deny.
  body["concern_response"] = *fields::At(answer, 1) == "approved" ? "allow" : "deny";
  body["client_id"] = *fields::At(answer, 2);
  body["tech_id"] = "1111111";
  body["feature_id"] = *fields::At(answer, 3);
  body["apply_for_session"] = *fields::At(answer, 4);
  return "FWD USER_CONCERN_RESPONSE " + json::Marshal(body) + "\n";
}

std::optional<std::string> RemoteEncoder::AvCallBrowserCheck(std::string_view action,
                                                             std::string_view call_support) const {
  // ordered_json keeps insertion order, so ACTION always precedes HAS_CALL_SUPPORT; both stay JSON
  // strings.
  nlohmann::ordered_json body;
  body["ACTION"] = action;
  body["HAS_CALL_SUPPORT"] = call_support;
  return "FWD TANDOR_CALL " + json::Marshal(body) + "\n";
}

std::optional<std::string> RemoteEncoder::AvCallResponse(std::string_view action) const {
  nlohmann::ordered_json body;
  body["ACTION"] = action;
  return "FWD TANDOR_CALL " + json::Marshal(body) + "\n";
}

std::optional<std::string> RemoteEncoder::CentralizedLogging(std::int64_t event_code,
                                                             std::string_view message,
                                                             std::string_view level,
                                                             std::string_view session_id) const {
  nlohmann::json body;
  body["event_code"] = event_code;
  body["event_message"] = message;
  body["log_level"] = level;
  body["session_id"] = session_id;
  // Quotes and newlines in the message are escaped by the serialiser; the line starts with "QP3"
  // rather than "FWD".
  return "QP3 PUSH_TO_LOGS " + json::Marshal(body) + "\r\n";
}

std::expected<std::string, std::string> RemoteEncoder::GridView(
    std::span<const Monitor> monitors) const {
  // The extent of the layout: the bottom-right corner of the monitor that reaches furthest.
  std::int64_t width = 0, height = 0;
  // Starting from null rather than an empty array makes an empty span print "monitors_info":null
  // with zero width and height.
  nlohmann::ordered_json infos = nullptr;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rectangle& r = monitors[i].Resolution;
    // Both values come from one monitor, whichever pushes either edge further. Monitors ending at
    // (1920,1080), (3840,1200) and (0,1024) give 1920x1080, then 3840x1200, and the third changes
    // nothing.
    if (r.Max.X > width || r.Max.Y > height) {
      width = r.Max.X;
      height = r.Max.Y;
    }
    nlohmann::ordered_json info;
    info["width"] = static_cast<std::int64_t>(r.Max.X) - r.Min.X;
    info["height"] = static_cast<std::int64_t>(r.Max.Y) - r.Min.Y;
    info["lpos"] = r.Min.X;
    info["tpos"] = r.Min.Y;
    // Monitors are numbered by their position, starting at 1.
    info["monitor_number"] = i + 1;
    infos.push_back(std::move(info));
  }
  // Outer members in ascending key order: height, monitors_info, width.
  nlohmann::ordered_json body;
  body["height"] = height;
  body["monitors_info"] = std::move(infos);
  body["width"] = width;
  // A space precedes the "\r\n" here and in the two monitor lines below.
  return "FWD GRID_VIEW " + json::Marshal(body) + " \r\n";
}

std::expected<std::string, std::string> RemoteEncoder::MonitorDetails(
    std::span<const Monitor> monitors) const {
  if (monitors.empty()) return std::unexpected("empty map");
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Rectangle& r = monitors[i].Resolution;
    // Edges are absolute coordinates, not sizes, so a monitor left of the origin reports a
    // negative left.
    list.push_back({{"bottom", r.Max.Y}, {"index", i + 1}, {"left", r.Min.X},
                    {"right", r.Max.X}, {"top", r.Min.Y}});
  }
  nlohmann::json body;
  body["Monitors"] = std::move(list);
  body["count"] = monitors.size();
  // current_monitor is 1 whatever monitors are given.
  body["current_monitor"] = 1;
  return "MONITOR_DETAILS " + json::Marshal(body) + " \r\n";
}

std::expected<std::string, std::string> RemoteEncoder::MonitorRefreshDetails(
    std::span<const Monitor> monitors) const {
  if (monitors.empty()) return std::unexpected("empty map");
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    list.push_back({{"height", static_cast<std::int64_t>(m.Resolution.Max.Y) - m.Resolution.Min.Y},
                    {"width", static_cast<std::int64_t>(m.Resolution.Max.X) - m.Resolution.Min.X},
                    {"live_status", m.IsLive},
                    {"monitor_number", i + 1},
                    {"notify_status", m.IsMonitored},
                    {"shared_status", m.IsShared}});
  }
  nlohmann::json body;
  body["monitor_details"] = std::move(list);
  return "FWD MM_REFRESH_DETAILS " + json::Marshal(body) + " \r\n";
}

std::expected<std::string, std::string> DesktopEnvLine(std::string_view xprop_output) {
  // The name is the text after the first '=' up to the next '=', or to the end when there is none;
  // the space after '=' is kept, so "X = \"GNOME Shell\"\n" yields "DESK_ENV  \"GNOME Shell\"\n"
  // with two spaces.
  std::size_t first = xprop_output.find('=');
  if (first == std::string_view::npos) {
    return std::unexpected("no window manager name in the root window's properties");
  }
  std::string_view rest = xprop_output.substr(first + 1);
  rest = rest.substr(0, rest.find('='));
  // One line for the gateway: a name that runs on past its line end is cut there.
  if (const auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl + 1);
  // The kept text includes the newline where it was cut, so the line still ends; text with no
  // newline gets no line end.
  return "DESK_ENV " + std::string(rest);
}

}  // namespace rc::protocol
