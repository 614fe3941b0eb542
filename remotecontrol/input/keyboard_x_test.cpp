#include <fstream>
#include <string>
#include <vector>

#include "remotecontrol/input/x_test_env.hpp"
#include "testing/temp_dir.hpp"

namespace rc::input {
namespace {

using Kind = testing::OracleEvent::Kind;
constexpr unsigned kMods = kShift | kControl | kMod1;

std::vector<std::int32_t> CodePoints(const std::string& utf8) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    std::int32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

KeyCommand Down(std::int32_t code, bool unicode, std::int32_t flags = 0) {
  return KeyCommand{code, unicode, flags, 1};
}

class KeyboardXTest : public XInputTest {
 protected:
  // Types `text` one character at a time, waiting for each before the next: the spare keycode's
  // binding changes per character and a client decodes a key with the binding of that moment.
  std::string Type(const std::string& text) {
    oracle_->Clear();
    std::size_t want = 0;
    for (std::int32_t cp : CodePoints(text)) {
      input_->HandleKeyboardInput(Down(cp, true), false);
      want += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      oracle_->WaitFor([&](const auto& evs) {
        std::size_t got = 0;
        for (const auto& e : evs) got += e.text.size();
        return got >= want;
      });
    }
    return oracle_->Text();
  }
  void Layout(const std::string& layout, const std::string& variant = "") {
    const std::vector<std::string> argv = {"/usr/bin/setxkbmap", "-display", server_->display(),
                                           "-layout", layout, "-variant", variant};
    ASSERT_EQ(server_->Run(argv), 0) << layout << " " << variant;
  }
};

const std::string kLatin = "Hello World";
const std::string kCyrillic = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80";

const std::vector<std::string> kTexts = {
    "Hello, World! 0123456789",
    "The quick brown fox jumps over a lazy dog. PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS.",
    "<a href=\"x\">~`@#$%^&*()_+-=[]{}|;':,./?\\</a>",
    "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f \xc3\xa9\xc3\xa8\xc3\xa7\xc3\xb1 \xc3\x85\xc2\xa9\xc2\xb0\xc2\xb1",  // Latin-1
    kCyrillic,
    "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 \xe2\x82\xac",                                             // CJK, euro
    "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89",                                                              // emoji
    // Capitals outside the layout keep their case: Latin-1 and Greek.
    "\xc3\x80\xc3\x89\xc3\x8e\xc3\x95\xc3\x9c \xce\x91\xce\x92\xce\x93\xce\x94\xce\xa9",
};

// A keyboard map, the group the local user left locked in it, and text the active group has keys
// for: it is typed on those keys, never through the spare keycode.
struct LayoutCase {
  const char* layout;
  const char* variant;
  unsigned group;
  std::string onKeys;
};
const LayoutCase kLayouts[] = {
    {"us", "", 0, kLatin + " 0123456789"},      {"us", "intl", 0, kLatin + " 0123456789"},
    {"de", "", 0, kLatin + " 0123456789"},      {"fr", "", 0, kLatin + " 0123456789"},
    {"us,ru", "", 0, kLatin + " 0123456789"},   {"us,ru", "", 1, kCyrillic + " 0123456789"},
};

TEST_F(KeyboardXTest, TypesUnicodeTextUnderSeveralLayoutsAndWithCapsLock) {
  for (const auto& l : kLayouts) {
    const std::string variant = *l.variant != '\0' ? std::string("(") + l.variant + ")" : "";
    const std::string where = l.layout + variant + " group " + std::to_string(l.group + 1);
    Layout(l.layout, l.variant);
    oracle_->LockGroup(l.group);
    ASSERT_EQ(oracle_->Group(), l.group) << where;
    ASSERT_TRUE(MakeInput());
    for (const bool caps : {false, true}) {
      oracle_->LockModifiers(kLock, caps ? kLock : 0);
      for (const auto& text : kTexts) {
        EXPECT_EQ(Type(text), text) << where << (caps ? " caps" : "");
        // No stroke leaves a modifier of its own locked, nor changes the user's layout.
        EXPECT_EQ(oracle_->ModifierState(), caps ? kLock : 0u) << where << " " << text;
        EXPECT_EQ(oracle_->Group(), l.group) << where << " " << text;
      }
      EXPECT_EQ(Type(l.onKeys), l.onKeys) << where << (caps ? " caps" : "");
      EXPECT_EQ(Count(oracle_->Events(), Kind::Key, 255), 0u) << where << (caps ? " caps" : "");
    }
    input_->Cleanup();
  }
}

// The local user switches layouts between the viewer's keys; the keyboard map stays the same.
TEST_F(KeyboardXTest, EachKeyIsLookedUpInTheGroupActiveWhenItIsTyped) {
  Layout("us,ru");
  ASSERT_TRUE(MakeInput());
  struct Case {
    unsigned group;
    const std::string& onKeys;  // typed on the group's own keys
    const std::string& spare;   // typed through the spare keycode
  };
  const Case cases[] = {{0, kLatin, kCyrillic}, {1, kCyrillic, kLatin}, {0, kLatin, kCyrillic}};
  auto before = oracle_->Keys();
  for (const auto& c : cases) {
    oracle_->LockGroup(c.group);
    EXPECT_EQ(Type(c.onKeys), c.onKeys) << "group " << c.group + 1;
    EXPECT_EQ(Count(oracle_->Events(), Kind::Key, 255), 0u) << "group " << c.group + 1;
    EXPECT_EQ(Type(c.spare), c.spare) << "group " << c.group + 1;
    EXPECT_EQ(oracle_->Group(), c.group);
  }
  // Only the spare keycode was bound anew.
  auto after = oracle_->Keys();
  before[255].clear();
  after[255].clear();
  EXPECT_EQ(after, before);
}

// Four groups on the keyboard, the fourth locked: keys with fewer groups are read in one of
// their own, chosen by each key's map. A symbol is typed on its key only when the key gives it in
// that group; the others go to the spare keycode.
constexpr const char* kFourGroupKeymap = R"xkb(xkb_keymap {
  xkb_keycodes { include "evdev+aliases(qwerty)" };
  xkb_types { include "complete" };
  xkb_compat { include "complete" };
  xkb_symbols {
    include "pc+us"
    key <FK13> { symbols[Group1] = [ Greek_alpha ], symbols[Group2] = [ Greek_beta ],
                 symbols[Group3] = [ Greek_gamma ] };
    key <FK14> { groupsClamp, symbols[Group1] = [ Greek_delta ], symbols[Group2] = [ Greek_epsilon ],
                 symbols[Group3] = [ Greek_zeta ] };
    key <FK15> { groupsRedirect = Group2, symbols[Group1] = [ Greek_eta ],
                 symbols[Group2] = [ Greek_theta ], symbols[Group3] = [ Greek_iota ] };
    key <FK16> { symbols[Group1] = [ Greek_kappa ], symbols[Group2] = [ Greek_lamda ],
                 symbols[Group3] = [ Greek_mu ], symbols[Group4] = [ Greek_nu ] };
  };
};
)xkb";

TEST_F(KeyboardXTest, KeysWithFewerGroupsAreReadInTheGroupTheirMapGives) {
  const testing::TempDir dir;
  const auto file = dir.path() / "four-groups.xkb";
  std::ofstream(file) << kFourGroupKeymap;
  ASSERT_EQ(server_->Run({"/usr/bin/xkbcomp", "-w", "0", file.string(), server_->display()}), 0);
  oracle_->LockGroup(3);
  ASSERT_EQ(oracle_->Group(), 3u);
  const unsigned fk13 = 191, fk14 = 192, fk15 = 193, fk16 = 194;  // the keycodes evdev gives them
  struct Case {
    const char* text;
    unsigned keycode;
  };
  const Case cases[] = {
      {"\xce\xb1", fk13}, {"\xce\xb2", 255}, {"\xce\xb3", 255},  // wrapped into the first group
      {"\xce\xb4", 255}, {"\xce\xb5", 255}, {"\xce\xb6", fk14},  // clamped to the last
      {"\xce\xb7", 255}, {"\xce\xb8", fk15}, {"\xce\xb9", 255},  // redirected to the second
      {"\xce\xba", 255}, {"\xce\xbb", 255}, {"\xce\xbc", 255}, {"\xce\xbd", fk16},
      {"q", oracle_->Keycode('q')},  // a key with one group
  };
  ASSERT_TRUE(MakeInput());
  for (const auto& c : cases) {
    EXPECT_EQ(Type(c.text), c.text);
    const auto evs = oracle_->Events();
    EXPECT_EQ(Count(evs, Kind::Key, c.keycode), 1u) << c.text;
    EXPECT_EQ(oracle_->Group(), 3u) << c.text;
  }
}

TEST_F(KeyboardXTest, BrowserCodesWithModifierFlags) {
  ASSERT_TRUE(MakeInput());
  const unsigned c = oracle_->Keycode('c'), a = oracle_->Keycode('a'), tab = oracle_->Keycode(0xff09),
                 del = oracle_->Keycode(0xffff), left = oracle_->Keycode(0xff51);
  struct Case {
    KeyCommand cmd;
    unsigned keycode;
    unsigned state;
  };
  const Case cases[] = {
      {Down(67, false, 2), c, kControl},     // Ctrl+C from a browser: no Shift
      {Down('A', true, 1), a, kShift},       //
      {Down('A', true, 5), a, kMod1 | kShift},
      {Down('a', true, 2), a, kControl},
      {Down(37, false, 1), left, kShift},    // Shift+Left selects
      {Down(37, false, 0), left, 0},
  };
  for (const auto& k : cases) {
    oracle_->Clear();
    input_->HandleKeyboardInput(k.cmd, false);
    Barrier();
    const auto evs = oracle_->Events();
    ASSERT_EQ(Count(evs, Kind::Key, k.keycode), 1u) << k.cmd.Code << "/" << k.cmd.SpecialKeysPressed;
    for (const auto& e : evs) {
      if (e.kind == Kind::Key) {
        EXPECT_EQ(e.state & kMods, k.state) << k.cmd.Code << "/" << k.cmd.SpecialKeysPressed;
      }
    }
    EXPECT_EQ(oracle_->ModifierState(), 0u);
  }
  // The arrow rule holds for browser codes only: the code point 37 is "%".
  EXPECT_EQ(Type("%"), "%");

  oracle_->Clear();
  EXPECT_TRUE(input_->SimulateAltTab());
  EXPECT_TRUE(input_->SimulateCtrlAltDelete());
  Barrier();
  auto evs = oracle_->Events();
  ASSERT_EQ(Count(evs, Kind::Key, tab), 1u);
  ASSERT_EQ(Count(evs, Kind::Key, del), 1u);
  for (const auto& e : evs) {
    if (e.kind == Kind::Key && e.code == tab) {
      EXPECT_EQ(e.state & kMods, kMod1);
    }
    if (e.kind == Kind::Key && e.code == del) {
      EXPECT_EQ(e.state & kMods, kMod1 | kControl);
    }
  }
}

TEST_F(KeyboardXTest, IgnoredKeysKeyUpsAndCapsLockInjectNothing) {
  ASSERT_TRUE(MakeInput());
  oracle_->Clear();
  for (int code : {16, 17, 18, 20}) input_->HandleKeyboardInput(Down(code, false), false);
  input_->HandleKeyboardInput(Down(20, true), false);
  input_->HandleKeyboardInput(KeyCommand{'x', true, 0, 0}, false);
  Barrier();
  for (const auto& e : oracle_->Events()) EXPECT_NE(e.kind, Kind::Key) << e.code;
}

TEST_F(KeyboardXTest, RepeatedKeyDownsStrokeEachTimeAndUnmappedSymbolsUseTheSpareKeycode) {
  ASSERT_TRUE(MakeInput());
  oracle_->Clear();
  for (int i = 0; i < 3; ++i) input_->HandleKeyboardInput(Down('q', true), false);
  ASSERT_TRUE(oracle_->WaitText("qqq"));
  EXPECT_EQ(oracle_->Text(), "qqq");
  oracle_->Clear();
  input_->HandleKeyboardInput(Down(0x20ac, true), false);
  ASSERT_TRUE(oracle_->WaitText("\xe2\x82\xac"));
  EXPECT_EQ(Count(oracle_->Events(), Kind::Key, 255), 1u);
}

// Keys without a character that the map lacks go to the spare keycode as themselves, never as the
// character whose code point equals the browser's key code (37 would type "%", 112 "p").
TEST_F(KeyboardXTest, SpecialKeysMissingFromTheMapAreBoundAsThemselves) {
  struct Case {
    std::int32_t code;
    unsigned long keysym;
    const char* name;
  };
  const Case cases[] = {{19, 0xff13, "Pause"}, {37, 0xff51, "Left"}, {112, 0xffbe, "F1"}};
  for (const auto& c : cases) {
    ASSERT_EQ(server_->Run({"/usr/bin/xmodmap", "-display", server_->display(), "-e", std::string("keysym ") + c.name + " ="}), 0);
    ASSERT_EQ(oracle_->Keycode(c.keysym), 0u) << c.name;
  }
  ASSERT_TRUE(MakeInput());
  for (const auto& c : cases) {
    oracle_->Clear();
    input_->HandleKeyboardInput(Down(c.code, false), false);
    Barrier();
    const auto evs = oracle_->Events();
    ASSERT_EQ(Count(evs, Kind::Key, 255), 1u) << c.name;
    for (const auto& e : evs) EXPECT_EQ(e.text, "") << c.name;
    EXPECT_EQ(oracle_->Keycode(c.keysym), 255u) << c.name;
  }
}

TEST_F(KeyboardXTest, ANewInjectorUnlocksCapsAndNumLock) {
  oracle_->LockModifiers(0xff, kLock | 0x10);
  ASSERT_NE(oracle_->ModifierState(), 0u);
  ASSERT_TRUE(MakeInput());
  Barrier();
  EXPECT_EQ(oracle_->ModifierState(), 0u);
}

}  // namespace
}  // namespace rc::input
