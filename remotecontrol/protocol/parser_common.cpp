/*
 * Decodes the input and control messages: keyboard, mouse, image acknowledgements, monitor
 * sharing, viewer resolution and the QS technician record. Each ProtocolCommonParser method checks
 * a keyword prefix, then reads blank-separated fields by index through the fields helpers. It sets
 * ok only when every required field parses. Mouse masks become buttons through ButtonFromMask, and
 * the monitor number in mouse messages is shifted to count from zero. Handshake replies are passed
 * to ParseHandshakeSuccessReply.
 */
#include <nlohmann/json.hpp>

#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/protocol/json_text.hpp"
#include "remotecontrol/protocol/parsers.hpp"

namespace rc::protocol {

namespace {

// A monitor number as sent, minus 1; 0 when it does not parse.
MonitorID MonitorFromLast(std::string_view text) {
  // For example, "M -3 2" gives monitor 1, and "x" gives 0. INT32_MIN is rejected so that the
  // subtraction stays in range.
  auto n = fields::Int32(fields::Last(text));
  if (!n || *n == INT32_MIN) return 0;
  return *n - 1;
}

}  // namespace

params::Button ButtonFromMask(std::int32_t mask) {
  // Only these exact mask values map to a button; a combined mask such as 24 gives None.
  switch (mask) {
    case 16: return params::Button::Left;
    case 8: return params::Button::Middle;
    case 4: return params::Button::Right;
    default: return params::Button::None;
  }
}

bool ProtocolCommonParser::ParseGatewayEcho(std::string_view text) const {
  return fields::HasPrefix(text, "ATT ECHO CHECK GW");
}

HandshakeSuccess ProtocolCommonParser::ParseHandshakeSuccess(std::string_view text) const {
  return ParseHandshakeSuccessReply(text);
}

ImageAckResult ProtocolCommonParser::ParseImageAck(std::string_view text) const {
  if (!fields::HasPrefix(text, "IMAGETIME")) return {};
  auto t = fields::Int32At(text, 2);
  if (!t) return {};
  return {*t, true};
}

KeyboardResult ProtocolCommonParser::ParseKeyboard(std::string_view text) const {
  if (!fields::HasPrefix(text, "K")) return {};
  const std::size_t count = fields::Count(text);
  KeyboardResult out;
  // In the long form, field 1 is the key code, field 2 the code point, field 3 D or U, and field 5
  // the modifier mask. The count check means these At calls always find a field.
  if (count >= 7) {
    auto code = fields::Int32Prefixed(*fields::At(text, 1));
    auto point = fields::Int32Prefixed(*fields::At(text, 2));
    if (!code || !point) return {};
    std::string_view mask = *fields::At(text, 5);
    // A mask of "0" leaves the default, and a mask that does not parse gives 0.
    if (mask != "0") out.command.SpecialKeysPressed = fields::Int32Prefixed(mask).value_or(0);
    // A nonzero code point wins and marks the key as Unicode; for example, "K 65 0x263A D 0 0 x"
    // gives Code 9786.
    if (*point != 0) {
      out.command.Code = *point;
      out.command.IsUnicode = true;
    } else {
      out.command.Code = *code;
    }
    // Any state text other than "D" counts as a release.
    out.command.State = *fields::At(text, 3) == "D" ? kKeyPressed : kKeyReleased;
    out.ok = true;
    return out;
  }
  // In the short form, field 1 is the code, field 2 D or U, and field 5 the Unicode flag.
  if (count == 6) {
    auto code = fields::Int32Prefixed(*fields::At(text, 1));
    if (!code) return {};
    out.command.Code = *code;
    out.command.State = *fields::At(text, 2) == "D" ? kKeyPressed : kKeyReleased;
    // The comparison is with the exact text "0", so any other text in field 5 sets IsUnicode.
    out.command.IsUnicode = *fields::At(text, 5) != "0";
    out.ok = true;
    out.short_form = true;
    return out;
  }
  return {};
}

MouseResult ProtocolCommonParser::ParseMouse(std::string_view text) const {
  if (!fields::HasPrefix(text, "M")) return {};
  const std::size_t count = fields::Count(text);
  MouseResult out;
  // Three fields mean a scroll: field 1 is the amount and the last field is the monitor.
  if (count == 3) {
    auto amount = fields::Int32At(text, 1);
    if (!amount) return {};
    out.command.IsScroll = true;
    out.command.ScrollAmount = *amount;
    out.monitor = MonitorFromLast(text);
    out.ok = true;
    return out;
  }
  // Four or five fields, or fewer than three, fail.
  if (count < 6) return {};
  auto x = fields::Int32At(text, 1);
  auto y = fields::Int32At(text, 2);
  auto mask = fields::Int32At(text, 3);
  auto press = fields::Int32At(text, 5);
  if (!x || !y || !mask || !press) return {};
  out.command.X = *x;
  out.command.Y = *y;
  out.command.Button = ButtonFromMask(*mask);
  // Press values 1 and 2 both mean down; field 4 is never read.
  out.command.Press = *press == 1 || *press == 2;
  // With exactly six fields, the second-to-last field is field 4 and the last is field 5. Field 5
  // then serves as both the press value and the monitor.
  out.command.ModifiersPressed = fields::Int32(*fields::SecondLast(text)).value_or(0);
  out.monitor = MonitorFromLast(text);
  out.ok = true;
  return out;
}

bool ProtocolCommonParser::ParseRefresh(std::string_view text) const {
  return fields::HasPrefix(text, "REFRESH");
}

MonitorResult ProtocolCommonParser::ParseShareMonitor(std::string_view text) const {
  // The monitor is returned as sent, without the minus one that MonitorFromLast applies.
  if (!fields::HasPrefix(text, "SHARE_MONITOR")) return {};
  auto id = fields::Int32At(text, 1);
  if (!id) return {};
  return {*id, true};
}

ViewerResResult ProtocolCommonParser::ParseViewerRes(std::string_view text) const {
  if (!fields::HasPrefix(text, "FWD VIEWER_RES")) return {};
  auto w = fields::Int32At(text, 2);
  auto h = fields::Int32At(text, 3);
  if (!w || !h) return {};
  return {{*w, *h}, true};
}

QSResult ProtocolCommonParser::ParseQS(std::string_view text) const {
  if (!fields::HasPrefix(text, "QS")) return {};
  // The JSON is read from the first line after the two letters "QS", so "QS{}" and "QS {}" both
  // parse.
  nlohmann::json doc = json::Parse(fields::FirstLine(text).substr(2));
  if (!doc.is_object()) return {};
  QSResult out;
  QSTandor& t = out.tandor;
  // Only text members are copied; a key of another type leaves its field at its default.
  auto text_of = [&](const char* key, std::string& field) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) field = it->get_ref<const std::string&>();
  };
  text_of("c_version", t.CVersion);
  text_of("c_module", t.CModule);
  text_of("HTML5_WS", t.HTML5);
  text_of("c_email", t.CMail);
  text_of("res_y", t.ResY);
  text_of("c_role", t.CRole);
  text_of("res_x", t.ResX);
  text_of("c_devicename", t.CDeviceName);
  text_of("protocol", t.Protocol);
  text_of("c_tech", t.CTech);
  text_of("c_id", t.CId);
  text_of("c_name", t.CName);
  text_of("comment", t.Comment);
  text_of("state", t.State);
  text_of("CP_TECH_SCREEN_NAME", t.CP_SCREEN_NAME);
  auto size = doc.find("byte_size");
  if (size != doc.end() && size->is_number()) {
    // A size outside the 64-bit range is left at 0 rather than overflowing.
    if (size->is_number_unsigned()) {
      auto u = size->get<std::uint64_t>();
      t.ByteSize = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    } else if (size->is_number_integer()) {
      t.ByteSize = size->get<std::int64_t>();
    } else if (double v = size->get<double>(); v > -9.2e18 && v < 9.2e18) {
      t.ByteSize = static_cast<std::int64_t>(v);
    }
  }
  out.ok = true;
  return out;
}

}  // namespace rc::protocol
