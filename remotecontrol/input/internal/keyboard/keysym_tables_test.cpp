#include "remotecontrol/input/internal/keyboard/keysym_tables.hpp"

#include <gtest/gtest.h>

#include "remotecontrol/input/internal/keyboard/modifiers.hpp"

namespace rc::keyboard {
namespace {

// The lookups search the tables by halves: each must be sorted by code with no code twice, and
// every row must be reachable through the lookup the input object uses.
TEST(KeySymTables, EveryRowIsReachable) {
  for (const auto table : {SpecialKeyTable(), CodePointTable()}) {
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 1; i < table.size(); ++i) {
      EXPECT_LT(table[i - 1].first, table[i].first) << "row " << i;
    }
    for (const auto& [code, keysym] : table) {
      EXPECT_NE(keysym, 0u) << code;
      EXPECT_EQ(Find(table, code), keysym) << code;
    }
  }
  for (const auto& [code, keysym] : SpecialKeyTable()) EXPECT_EQ(getKeySymForUnicode(code, false), keysym) << code;
  for (const auto& [code, keysym] : CodePointTable()) {
    // Latin-1 code points are their own keysyms and never reach the table ("<" aside).
    const bool latin1 = code != 60 && ((code >= 32 && code <= 126) || (code >= 160 && code <= 255));
    if (!latin1) {
      EXPECT_EQ(getKeySymForUnicode(code, true), keysym) << std::hex << code;
    }
  }
}

TEST(KeySymTables, Lookups) {
  struct Case {
    std::int32_t code;
    bool unicode;
    KeySym32 want;
  };
  const Case cases[] = {
      {13, false, 0xff8d},      // browser Enter -> KP_Enter
      {13, true, 0x100000d},    // the code point 13 is no Return
      {10, false, 0xff0d},      {46, false, 0xffff}, {46, true, 0x2e},
      {42, true, 42},           {57, true, 57},      // Latin-1 before the keypad rows
      {60, false, 0x0ba3},      {60, true, 0x0ba3},  // "<" is leftcaret
      {65, false, 0x41},        {112, false, 0xffbe}, {123, false, 0xffc9},
      {0x410, true, 0x06e1},    {0x391, true, 0x07c1}, {0x5d0, true, 0x0ce0},
      {0x0e01, true, 0x0da1},   {0x30a2, true, 0x04b1}, {0x153, true, 0x13bd},
      {0x20ac, true, 0x20ac},   {0x22a4, true, 0x0bce}, {0x22a5, true, 0x0bc2},
      {0x2227, true, 0x08de},   {0x2500, true, 0x09f1}, {0x25cb, true, 0x0ace},
      {0x3131, true, 0x0ea1},   {0x11f9, true, 0x0efa}, {0x7f, true, 0xffff},
      {0x2329, true, 0x0abc},   {0x27e8, true, 0x10027e8}, {0x0490, true, 0x1000490},
      {0x1f600, true, 0x101f600}, {0xe9, true, 0xe9},  {0x4e2d, true, 0x1004e2d},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getKeySymForUnicode(c.code, c.unicode), c.want) << std::hex << c.code << " " << c.unicode;
  }
}

TEST(ModifierFlags, DecodedBySubtraction) {
  EXPECT_EQ(FlagsToMask(0), 0u);
  EXPECT_EQ(FlagsToMask(1), kShiftMask);
  EXPECT_EQ(FlagsToMask(2), kControlMask);
  EXPECT_EQ(FlagsToMask(5), kMod1Mask | kShiftMask);
  EXPECT_EQ(FlagsToMask(7), kMod1Mask | kControlMask | kShiftMask);
  EXPECT_EQ(FlagsToMask(100), kMod1Mask | kControlMask | kShiftMask);
  EXPECT_EQ(FlagsToMask(-3), 0u);
}

}  // namespace
}  // namespace rc::keyboard
