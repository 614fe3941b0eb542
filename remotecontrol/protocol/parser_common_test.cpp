/*
 * Table tests for ProtocolCommonParser and ButtonFromMask, all run against one shared const parser
 * instance. The cases fix the field numbering, the 32-bit range of numeric fields, and the number
 * prefixes the keyboard accepts. They also fix how trailing line ends change a field. Keyword
 * matching is case-sensitive, must start at the first character, and needs no blank after the
 * keyword.
 */
#include <gtest/gtest.h>

#include "remotecontrol/protocol/parsers.hpp"

namespace rc::protocol {
namespace {

// The parser methods are const, so one instance serves every test.
const ProtocolCommonParser kCommonParser;

struct ImageAckCase {
  const char* text;
  bool ok;
  std::int64_t time;
};

TEST(ParseImageAck, Table) {
  // Field 2 must fit in 32 bits. A "\r\n" after the number stays in the field and makes it fail.
  // "IMAGETIMEX" passes because only the prefix is compared, while a leading blank or lower case
  // fails.
  const ImageAckCase cases[] = {
      {"IMAGETIME 1 42", true, 42},
      {"IMAGETIME 1", false, 0},
      {"IMAGETIME 1 2147483647", true, 2147483647},
      {"IMAGETIME 1 -2147483648", true, -2147483648LL},
      {"IMAGETIME 1 2147483648", false, 0},
      {"IMAGETIME 1 -2147483649", false, 0},
      {"IMAGETIME 1 42\r\n", false, 0},
      {"IMAGETIME 1 42 extra", true, 42},
      {"IMAGETIME 1 ", false, 0},
      {"imagetime 1 42", false, 0},
      {" IMAGETIME 1 42", false, 0},
      {"IMAGETIMEX 1 7", true, 7},
  };
  for (const auto& c : cases) {
    auto r = kCommonParser.ParseImageAck(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.image_time, c.time) << c.text;
    }
  }
}

TEST(ParseImageAck, DoubleBlankShiftsFields) {
  // "IMAGETIME", "", "42": field 2 is "42".
  auto r = kCommonParser.ParseImageAck("IMAGETIME  42");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.image_time, 42);
}

struct KeyCase {
  const char* text;
  bool ok;
  KeyCommand command;
  bool short_form;
};

TEST(ParseKeyboard, Table) {
  // The braces list Code, IsUnicode, SpecialKeysPressed and State, in the order the parser fills
  // them. Codes accept the 0x, 0o and 0b prefixes and a leading-zero octal form; "08" and a bare
  // "0x" fail. Text beyond seven fields is ignored.
  const KeyCase cases[] = {
      {"K 65 0 D 0 0 x", true, {65, false, 0, kKeyPressed}, false},
      {"K 65 0x263A D 0 0 x", true, {9786, true, 0, kKeyPressed}, false},
      {"K 65 0 U 0 4 x", true, {65, false, 4, kKeyReleased}, false},
      {"K 65 0 D 0 0x10 x y z", true, {65, false, 16, kKeyPressed}, false},
      {"K 65 0 D 0 junk x", true, {65, false, 0, kKeyPressed}, false},
      {"K 0o17 0 D 0 0 x", true, {15, false, 0, kKeyPressed}, false},
      {"K 017 0 D 0 0 x", true, {15, false, 0, kKeyPressed}, false},
      {"K 0b101 0 D 0 0 x", true, {5, false, 0, kKeyPressed}, false},
      {"K 0x 0 D 0 0 x", false, {}, false},
      {"K 08 0 D 0 0 x", false, {}, false},
      {"K 65 2147483648 D 0 0 x", false, {}, false},
      {"K 65 -0x80000000 D 0 0 x", true, {INT32_MIN, true, 0, kKeyPressed}, false},
      {"K 65 0 D 0 0 x\r\n", true, {65, false, 0, kKeyPressed}, false},
      {"K 97 D 0 0 1", true, {97, true, 0, kKeyPressed}, true},
      {"K 97 U 0 0 0", true, {97, false, 0, kKeyReleased}, true},
      {"K 97 D 0 0 1\n", true, {97, true, 0, kKeyPressed}, true},
      {"K 97 D 0 0 0\n", true, {97, true, 0, kKeyPressed}, true},
      {"K x D 0 0 1", false, {}, false},
      {"K 97 D 0 0", false, {}, false},
      {"K", false, {}, false},
      {"Kx 97 D 0 0 1", true, {97, true, 0, kKeyPressed}, true},
      {"k 97 D 0 0 1", false, {}, false},
      {"", false, {}, false},
  };
  for (const auto& c : cases) {
    auto r = kCommonParser.ParseKeyboard(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r.command, c.command) << c.text;
    EXPECT_EQ(r.short_form, c.short_form) << c.text;
  }
}

struct MouseCase {
  const char* text;
  bool ok;
  MouseCommand command;
  MonitorID monitor;
};

TEST(ParseMouse, Table) {
  MouseCommand scroll3;
  scroll3.IsScroll = true;
  scroll3.ScrollAmount = -3;
  // The braces begin with X, Y, Button and Press and end with the modifiers, which come from the
  // second-to-last field.
  MouseCommand left_down{10, 20, params::Button::Left, true, false, 0, 0};
  MouseCommand none_up{10, 20, params::Button::None, false, false, 0, 0};
  MouseCommand right_down_mods{10, 20, params::Button::Right, true, false, 0, 5};
  MouseCommand middle_down{-1, 0, params::Button::Middle, true, false, 0, 0};
  // The monitor is the last field minus one. For example, "M 10 20 16 0 2 0 3" gives monitor 2,
  // with press value 2 counted as down. A last field of "2\r\n" or INT32_MIN does not parse and
  // gives 0.
  const MouseCase cases[] = {
      {"M -3 2", true, scroll3, 1},
      {"M -3 x", true, scroll3, 0},
      {"M -3 2\r\n", true, scroll3, 0},
      {"M x 2", false, {}, 0},
      {"M 10 20 16 0 1 0 1", true, left_down, 0},
      {"M 10 20 16 0 2 0 3", true, left_down, 2},
      {"M 10 20 2 0 0 0 1", true, none_up, 0},
      {"M 10 20 4 0 1 5 2", true, right_down_mods, 1},
      {"M -1 0 8 x 1 x 1", true, middle_down, 0},
      {"M 10 20 16 0 1 1", true, {10, 20, params::Button::Left, true, false, 0, 1}, 0},
      {"M 10 20 16 0 1 0 -2147483648", true, left_down, 0},
      {"M 10 20 16 0 1", true, left_down, 0},
      {"M 10 20 16 0", false, {}, 0},
      {"M 10 20 16", false, {}, 0},
      {"M 10", false, {}, 0},
      {"M", false, {}, 0},
      {"M 10 20 16 0 x 0 1", false, {}, 0},
      {"M 2147483648 20 16 0 1 0 1", false, {}, 0},
      {"M 10 20 16  1 0 1", true, left_down, 0},  // empty field 4 is not used
      {"M 10 20 16 0 1 0 1\n", true, left_down, 0},
      {"MOUSE 10 20 16 0 1 0 1", true, left_down, 0},
      {"m 10 20 16 0 1 0 1", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = kCommonParser.ParseMouse(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r.command, c.command) << c.text;
    EXPECT_EQ(r.monitor, c.monitor) << c.text;
  }
}

// Only the exact single values map; 24, which is 16 plus 8, gives None.
TEST(ButtonFromMask, Table) {
  EXPECT_EQ(ButtonFromMask(16), params::Button::Left);
  EXPECT_EQ(ButtonFromMask(8), params::Button::Middle);
  EXPECT_EQ(ButtonFromMask(4), params::Button::Right);
  EXPECT_EQ(ButtonFromMask(0), params::Button::None);
  EXPECT_EQ(ButtonFromMask(2), params::Button::None);
  EXPECT_EQ(ButtonFromMask(24), params::Button::None);
}

TEST(ParseRecognisers, Table) {
  // These recognisers compare only a prefix, so trailing text or a newline still matches.
  EXPECT_TRUE(kCommonParser.ParseGatewayEcho("ATT ECHO CHECK GW"));
  EXPECT_TRUE(kCommonParser.ParseGatewayEcho("ATT ECHO CHECK GW\n"));
  EXPECT_FALSE(kCommonParser.ParseGatewayEcho("ATT ECHO CHECK G"));
  EXPECT_TRUE(kCommonParser.ParseRefresh("REFRESH"));
  EXPECT_TRUE(kCommonParser.ParseRefresh("REFRESH 1 2"));
  EXPECT_FALSE(kCommonParser.ParseRefresh("REFRES"));
  EXPECT_FALSE(kCommonParser.ParseRefresh(" REFRESH"));
}

TEST(ParseShareMonitorAndViewerRes, Table) {
  // The field must parse exactly. A newline, an empty field from a double blank, or a value beyond
  // the 32-bit range fails.
  auto s = kCommonParser.ParseShareMonitor("SHARE_MONITOR 2");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.monitor, 2);
  EXPECT_FALSE(kCommonParser.ParseShareMonitor("SHARE_MONITOR").ok);
  EXPECT_FALSE(kCommonParser.ParseShareMonitor("SHARE_MONITOR 2\n").ok);
  EXPECT_FALSE(kCommonParser.ParseShareMonitor("SHARE_MONITOR  2").ok);
  EXPECT_FALSE(kCommonParser.ParseShareMonitor("SHARE_MONITOR 99999999999").ok);

  auto v = kCommonParser.ParseViewerRes("FWD VIEWER_RES 1920 1080");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.command.Width, 1920);
  EXPECT_EQ(v.command.Height, 1080);
  EXPECT_FALSE(kCommonParser.ParseViewerRes("FWD VIEWER_RES 1920").ok);
  EXPECT_FALSE(kCommonParser.ParseViewerRes("FWD VIEWER_RES 1920 1080\r\n").ok);
  EXPECT_FALSE(kCommonParser.ParseViewerRes("FWD VIEWER_RES 1920 x").ok);
}

TEST(ParseQS, TechnicianRecord) {
  // A non-text c_name stays empty, unknown keys are ignored, and the second line is never parsed.
  auto r = kCommonParser.ParseQS(
      R"(QS{"byte_size":1024,"c_tech":"HTML5_WS","c_name":7,"c_id":"42","CP_TECH_SCREEN_NAME":"Ann",)"
      R"("HTML5_WS":"yes","other":1})"
      "\nsecond line is ignored");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.tandor.ByteSize, 1024);
  EXPECT_EQ(r.tandor.CTech, "HTML5_WS");
  EXPECT_EQ(r.tandor.CName, "");
  EXPECT_EQ(r.tandor.CId, "42");
  EXPECT_EQ(r.tandor.CP_SCREEN_NAME, "Ann");
  EXPECT_EQ(r.tandor.HTML5, "yes");
}

TEST(ParseQS, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t size;
  };
  // Floats are truncated, byte_size as text or out of range leaves 0, and "QS\n{}" fails because
  // its first line holds no JSON.
  const Case cases[] = {
      {"QS {\"byte_size\":10.9}", true, 10},
      {"QS {\"byte_size\":-5}", true, -5},
      {"QS {\"byte_size\":\"10\"}", true, 0},
      {"QS {\"byte_size\":1e300}", true, 0},
      {"QS {\"byte_size\":18446744073709551615}", true, 0},
      {"QS {}", true, 0},
      {"QS{}\r\n", true, 0},
      {"QS", false, 0},
      {"QS [1]", false, 0},
      {"QS {", false, 0},
      {"QS\n{}", false, 0},
      {"Q {}", false, 0},
  };
  for (const auto& c : cases) {
    auto r = kCommonParser.ParseQS(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.tandor.ByteSize, c.size) << c.text;
    }
  }
}

}  // namespace
}  // namespace rc::protocol
