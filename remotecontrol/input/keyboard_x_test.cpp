#include <string>
#include <vector>

#include "remotecontrol/input/x_test_env.hpp"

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
  void Layout(const std::string& name) {
    ASSERT_EQ(server_->Run({"/usr/bin/setxkbmap", "-display", server_->display(), name}), 0) << name;
  }
};

const std::vector<std::string> kTexts = {
    "Hello, World! 0123456789",
    "<a href=\"x\">~`@#$%^&*()_+-=[]{}|;':,./?\\</a>",
    "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f \xc3\xa9\xc3\xa8\xc3\xa7\xc3\xb1 \xc3\x85\xc2\xa9\xc2\xb0\xc2\xb1",  // Latin-1
    "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80",                      // Cyrillic
    "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 \xe2\x82\xac",                                             // CJK, euro
    "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89",                                                              // emoji
    // Capitals outside the layout keep their case: Latin-1 and Greek.
    "\xc3\x80\xc3\x89\xc3\x8e\xc3\x95\xc3\x9c \xce\x91\xce\x92\xce\x93\xce\x94\xce\xa9",
};

TEST_F(KeyboardXTest, TypesUnicodeTextUnderSeveralLayoutsAndWithCapsLock) {
  for (const std::string layout : {"us", "de", "fr"}) {
    Layout(layout);
    ASSERT_TRUE(MakeInput());
    for (const bool caps : {false, true}) {
      oracle_->LockModifiers(kLock, caps ? kLock : 0);
      for (const auto& text : kTexts) {
        EXPECT_EQ(Type(text), text) << layout << (caps ? " caps" : "");
        // No stroke leaves a modifier of its own locked.
        EXPECT_EQ(oracle_->ModifierState(), caps ? kLock : 0u) << layout << " " << text;
      }
    }
    input_->Cleanup();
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
