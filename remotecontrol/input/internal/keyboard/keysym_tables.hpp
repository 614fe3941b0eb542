#pragma once
// Fixed translation tables from viewer key codes to X keysyms.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace rc::keyboard {

using KeySym32 = std::uint32_t;
using KeyEntry = std::pair<std::int32_t, KeySym32>;

// Browser key codes of keys that carry no character (Backspace, arrows, F1...), sorted by code.
std::span<const KeyEntry> SpecialKeyTable();
// Unicode code points that have a keysym of the legacy (pre-Unicode) sets, sorted by code point.
std::span<const KeyEntry> CodePointTable();

std::optional<KeySym32> Find(std::span<const KeyEntry> table, std::int32_t code);

// The keysym for a viewer's key code, or a Unicode code point when `isUnicode`; 0 for none.
KeySym32 getKeySymForUnicode(std::int32_t code, bool isUnicode);

}  // namespace rc::keyboard
