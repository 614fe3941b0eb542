#pragma once
// Parsers of every incoming gateway, viewer and UI-pipe line. Each one first tests its keyword
// on the bytes of the text and takes fields apart only after a match; each reports its decision
// through `ok` and fails in no other way. The text is taken exactly as received: nothing is
// trimmed, so a line end stays part of the last field.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "remotecontrol/protocol/handshake.hpp"
#include "remotecontrol/protocol/records.hpp"
#include "remotecontrol/utils/params/params.hpp"

namespace rc::protocol {

using KeyState = int;
inline constexpr KeyState kKeyReleased = 0;
inline constexpr KeyState kKeyPressed = 1;

struct KeyCommand {
  std::int32_t Code = 0;
  bool IsUnicode = false;
  std::int32_t SpecialKeysPressed = 0;
  KeyState State = kKeyReleased;
  bool operator==(const KeyCommand&) const = default;
};

struct MouseCommand {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  params::Button Button = params::Button::None;
  bool Press = false;
  bool IsScroll = false;
  std::int32_t ScrollAmount = 0;
  std::int32_t ModifiersPressed = 0;
  bool operator==(const MouseCommand&) const = default;
};

struct ViewerResCommand {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};

// One technician as the gateway announces it.
struct QSTandor {
  std::int64_t ByteSize = 0;
  std::string CVersion;
  std::string CModule;
  std::string HTML5;
  std::string CMail;
  std::string ResY;
  std::string CRole;
  std::string ResX;
  std::string CDeviceName;
  std::string Protocol;
  std::string CTech;
  std::string CId;
  std::string CName;
  std::string Comment;
  std::string State;
  std::string CP_SCREEN_NAME;
};

struct AppServer {
  std::int64_t MsgId = 0;
  std::string Url;
};

// The viewer's button mask as the X-independent button: 16 left, 8 middle, 4 right, else none.
params::Button ButtonFromMask(std::int32_t mask);

struct KeyboardResult {
  KeyCommand command;
  bool ok = false;
  bool short_form = false;
};

struct MouseResult {
  MouseCommand command;
  MonitorID monitor = 0;
  bool ok = false;
};

struct ImageAckResult {
  std::int64_t image_time = 0;
  bool ok = false;
};

struct MonitorResult {
  MonitorID monitor = 0;
  bool ok = false;
};

struct ViewerResResult {
  ViewerResCommand command;
  bool ok = false;
};

struct QSResult {
  QSTandor tandor;
  bool ok = false;
};

// Handshake reply, input, screen and technician messages.
struct ProtocolCommonParser {
  bool ParseGatewayEcho(std::string_view text) const;
  HandshakeSuccess ParseHandshakeSuccess(std::string_view text) const;
  ImageAckResult ParseImageAck(std::string_view text) const;
  KeyboardResult ParseKeyboard(std::string_view text) const;
  MouseResult ParseMouse(std::string_view text) const;
  bool ParseRefresh(std::string_view text) const;
  MonitorResult ParseShareMonitor(std::string_view text) const;
  ViewerResResult ParseViewerRes(std::string_view text) const;
  QSResult ParseQS(std::string_view text) const;
};

// A keyword with up to two text results.
struct TextResult {
  bool ok = false;
  std::string first;
  std::string second;
};

struct MonitorSwitchResult {
  MonitorID monitor = 0;
  bool on = false;
  bool ok = false;
};

struct FlagResult {
  bool on = false;
  bool ok = false;
};

struct AppServerResult {
  AppServer server;
  bool ok = false;
};

struct VksResult {
  std::string url;  // web server name and download URL joined
  bool enabled = false;  // the download URL contains "=true"
  bool ok = false;
};

struct VideoCallResult {
  std::string url;
  std::string call_type;
  std::string action;
  bool ok = false;
};

struct TimeoutConfirmationResult {
  bool confirmed = false;
  bool ok = false;
};

// All other gateway and viewer messages, and the UI-pipe lines.
struct ProtocolParser {
  // kind, argument
  TextResult ParseACT(std::string_view text) const;
  // action, reason
  TextResult ParseATT(std::string_view text) const;
  bool ParseAltTab(std::string_view text) const;
  AppServerResult ParseAppServer(std::string_view text) const;
  FlagResult ParseBlockInput(std::string_view text) const;
  TextResult ParseButtonClick(std::string_view text) const;
  TextResult ParseChat(std::string_view text) const;
  TextResult ParseClipboard(std::string_view text) const;
  bool ParseCtrlAltDelete(std::string_view text) const;
  // client id
  TextResult ParseDemo(std::string_view text) const;
  DiffCon ParseDiffCon(std::string_view text) const;
  // second-last field, last field
  TextResult ParseGwSwitch(std::string_view text) const;
  // quality text
  TextResult ParseImageQuality(std::string_view text) const;
  MonitorSwitchResult ParseLiveMonitor(std::string_view text) const;
  FlagResult ParseLiveStatus(std::string_view text) const;
  MonitorSwitchResult ParseMonitorNotify(std::string_view text) const;
  bool ParsePing(std::string_view text) const;
  TextResult ParsePipeDialogResponse(std::string_view text) const;
  TextResult ParsePipeMonitor(std::string_view text) const;
  // action: "Restart", "PowerOff", "Logout", "Service" or "Lock"
  TextResult ParsePower(std::string_view text) const;
  // tool name
  TextResult ParseQuickLaunch(std::string_view text) const;
  TextResult ParseService(std::string_view text) const;
  // monitor, thumbnail (on)
  MonitorSwitchResult ParseThumbnail(std::string_view text) const;
  TimeoutConfirmationResult ParseTimeoutSessionConfirmation(std::string_view text) const;
  VksResult ParseVksDownloadURL(std::string_view text) const;
  // feature id, client id
  TextResult ParseUserConsent(std::string_view text) const;
  VideoCallResult ParseVideoCAll(std::string_view text) const;
  TextResult ParseZipFolder(std::string_view text) const;
  // field 3, field 4
  TextResult ParserChat(std::string_view text) const;
  bool ParserCmd(std::string_view text) const;
};

}  // namespace rc::protocol
