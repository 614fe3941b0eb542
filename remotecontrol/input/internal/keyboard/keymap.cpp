#include "remotecontrol/input/internal/keyboard/keymap.hpp"

#include <fmt/format.h>

#include "remotecontrol/input/internal/keyboard/modifiers.hpp"

namespace rc::keyboard {

KeyMap::KeyMap(Display* dpy, xcb_connection_t* c) : dpy_(dpy), c_(c) {}

KeyMap::~KeyMap() {
  if (desc_ != nullptr) XkbFreeKeyboard(desc_, XkbAllComponentsMask, True);
}

void KeyMap::Refresh() {
  stale_.store(false, std::memory_order_release);
  XkbDescPtr fresh = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (fresh == nullptr) return;  // keep the old copy; the next change tries again
  if (desc_ != nullptr) XkbFreeKeyboard(desc_, XkbAllComponentsMask, True);
  desc_ = fresh;
  spare_ = 0;
  if (desc_->map != nullptr && kSpareKeycode >= desc_->min_key_code &&
      kSpareKeycode <= desc_->max_key_code && XkbKeyNumSyms(desc_, kSpareKeycode) > 0) {
    spare_ = static_cast<KeySym32>(XkbKeySym(desc_, kSpareKeycode, 0));
  }
}

KeySym32 KeyMap::SymAt(xcb_keycode_t keycode, unsigned mods) const {
  if (keycode == kSpareKeycode) return spare_;
  unsigned int used = 0;
  KeySym sym = NoSymbol;
  if (!XkbTranslateKeyCode(desc_, keycode, mods, &used, &sym)) return 0;
  return static_cast<KeySym32>(sym);
}

bool KeyMap::CapsLit() {
  if (capsIndicator_ == None) return false;
  Bool on = False;
  if (!XkbGetNamedIndicator(dpy_, capsIndicator_, nullptr, &on, nullptr, nullptr)) return false;
  return on == True;
}

KeyLookup KeyMap::findKeycodeForKeySym(KeySym32 keysym) {
  if (stale_.load(std::memory_order_acquire)) Refresh();
  KeyLookup r;
  if (desc_ == nullptr || desc_->map == nullptr || keysym == 0) {
    r.error = "Unable to find keycode for keysym";
    return r;
  }
  // The first key that lists the symbol, scanning level by level across all keys.
  bool found = false;
  for (int level = 0; !found; ++level) {
    bool any = false;
    for (int kc = desc_->min_key_code; kc <= desc_->max_key_code && !found; ++kc) {
      const auto code = static_cast<xcb_keycode_t>(kc);
      if (code == kSpareKeycode) {
        if (level == 0 && spare_ == keysym) {
          r.keycode = code;
          found = true;
        }
        continue;
      }
      if (level < XkbKeyNumSyms(desc_, code)) {
        any = true;
        if (static_cast<KeySym32>(XkbKeySym(desc_, code, level)) == keysym) {
          r.keycode = code;
          found = true;
        }
      }
    }
    if (!any) break;
  }
  if (!found) {
    r.error = "Unable to find keycode for keysym";
    return r;
  }
  // A lit Caps Lock takes part in the server's choice of the symbol, so it does in ours.
  const unsigned lit = CapsLit() ? kLockMask : 0;
  for (unsigned mask = 0; mask <= 8; ++mask) {
    if (SymAt(r.keycode, mask | lit) == keysym) {
      r.mask = mask & ~lit;
      return r;
    }
  }
  r.mask = 0;
  r.error = "Unable to find keycode for keysym";
  return r;
}

std::pair<xcb_keycode_t, unsigned> KeyMap::xcbGetKeyCode(std::int32_t code, bool isUnicode) {
  KeyLookup found = findKeycode(code, isUnicode);
  if (found.error.empty() && found.keycode != 0) return {found.keycode, found.mask};

  const std::string name = fmt::format("U{:x}", static_cast<std::uint32_t>(code));
  const KeySym sym = XStringToKeysym(name.c_str());
  // Two equal levels keep the symbol what it is whatever Shift or Caps Lock say.
  const xcb_keysym_t syms[2] = {static_cast<xcb_keysym_t>(sym), static_cast<xcb_keysym_t>(sym)};
  xcb_change_keyboard_mapping(c_, 1, kSpareKeycode, 2, syms);
  spare_ = static_cast<KeySym32>(sym);
  return {kSpareKeycode, 0};
}

}  // namespace rc::keyboard
