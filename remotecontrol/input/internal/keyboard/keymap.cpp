#include "remotecontrol/input/internal/keyboard/keymap.hpp"

#include <X11/Xutil.h>
#include <fmt/format.h>

#include <thread>

#include "remotecontrol/input/internal/keyboard/held_display.hpp"
#include "remotecontrol/input/internal/keyboard/modifiers.hpp"

namespace rc::keyboard {

namespace {

// The group of its own that a key is read in while the keyboard is in `group`. A key with fewer
// groups brings the number into range the way its map says (wrapped by default, clamped, or
// redirected), as clients do when they decode the key's event.
unsigned KeyGroup(XkbDescPtr desc, xcb_keycode_t keycode, unsigned group) {
  const unsigned groups = XkbKeyNumGroups(desc, keycode);
  if (groups == 0 || group < groups) return group;
  const unsigned info = XkbKeyGroupInfo(desc, keycode);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return groups - 1;
    case XkbRedirectIntoRange: {
      const unsigned to = XkbOutOfRangeGroupNumber(info);
      return to < groups ? to : 0;
    }
    default:
      return group % groups;
  }
}

}  // namespace

KeyMap::KeyMap(Display* dpy, xcb_connection_t* c) : dpy_(dpy), c_(c) {}

KeyMap::~KeyMap() {
  if (desc_ != nullptr) XkbFreeKeyboard(desc_, XkbAllComponentsMask, True);
}

void KeyMap::Refresh() {
  stale_.store(false, std::memory_order_release);
  XkbDescPtr fresh = nullptr;
  {
    const HeldDisplay held(dpy_);
    if (held.Alive()) fresh = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  }
  if (fresh == nullptr) return;  // keep the old copy; the next change tries again
  if (desc_ != nullptr) XkbFreeKeyboard(desc_, XkbAllComponentsMask, True);
  desc_ = fresh;
}

unsigned KeyMap::ActiveGroup() {
  const HeldDisplay held(dpy_);
  XkbStateRec state{};
  if (!held.Alive() || XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return 0;
  // XKB has four groups; a server naming another has no layout we could type in.
  return state.group < XkbNumKbdGroups ? state.group : 0;
}

KeySym32 KeyMap::SymAt(xcb_keycode_t keycode, unsigned mods, unsigned group) const {
  unsigned int used = 0;
  KeySym sym = NoSymbol;
  if (!XkbTranslateKeyCode(desc_, keycode, XkbBuildCoreState(mods, group), &used, &sym)) return 0;
  // A Lock that the key's type leaves unused turns the symbol into its capital in the client.
  if ((mods & kLockMask) != 0 && (used & kLockMask) == 0) {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(sym, &lower, &upper);
    sym = upper;
  }
  return static_cast<KeySym32>(sym);
}

unsigned KeyMap::MaskFor(xcb_keycode_t keycode, KeySym32 keysym, unsigned group, bool& found, bool& liftLock) {
  // A lit Caps Lock takes part in the choice of the symbol, so it does in ours. When no mask gives
  // the symbol together with it, the stroke lifts it for its duration.
  const unsigned lit = CapsLit() ? kLockMask : 0;
  for (const unsigned with : {lit, 0u}) {
    for (unsigned mask = 0; mask <= 8; ++mask) {
      if (SymAt(keycode, mask | with, group) == keysym) {
        found = true;
        liftLock = lit != with;
        return mask & ~with;
      }
    }
    if (lit == 0) break;
  }
  found = false;
  liftLock = false;
  return 0;
}

bool KeyMap::CapsLit() {
  if (capsIndicator_ == None) return false;
  const HeldDisplay held(dpy_);
  Bool on = False;
  if (!held.Alive() || !XkbGetNamedIndicator(dpy_, capsIndicator_, nullptr, &on, nullptr, nullptr)) return false;
  return on == True;
}

KeyLookup KeyMap::findKeycodeForKeySym(KeySym32 keysym, unsigned group) {
  if (stale_.load(std::memory_order_acquire)) Refresh();
  KeyLookup r;
  if (desc_ == nullptr || desc_->map == nullptr || keysym == 0) {
    r.error = "Unable to find keycode for keysym";
    return r;
  }
  // The first key that lists the symbol in the group it is typed in, scanning level by level
  // across all keys. A key stroked in the active group gives that group's symbol, never another's.
  bool found = false;
  for (int level = 0; !found; ++level) {
    bool any = false;
    for (int kc = desc_->min_key_code; kc <= desc_->max_key_code && !found; ++kc) {
      const auto code = static_cast<xcb_keycode_t>(kc);
      if (XkbKeyNumGroups(desc_, code) > 0 && level < XkbKeyGroupsWidth(desc_, code)) {
        any = true;
        if (static_cast<KeySym32>(XkbKeySymEntry(desc_, code, level, KeyGroup(desc_, code, group))) == keysym) {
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
  bool ok = false;
  r.mask = MaskFor(r.keycode, keysym, group, ok, r.liftLock);
  if (!ok) r.error = "Unable to find keycode for keysym";
  return r;
}

KeySym32 KeyMap::SpareSymbol(std::int32_t code, bool isUnicode) {
  // A key without a character (Pause, F1, the arrows) is bound as the key it is; its browser code
  // read as a code point would be some unrelated character.
  if (!isUnicode) {
    if (const auto special = Find(SpecialKeyTable(), code)) return *special;
  }
  // A character as its Unicode symbol, which every client reads as that very character.
  const std::string name = fmt::format("U{:x}", static_cast<std::uint32_t>(code));
  return static_cast<KeySym32>(XStringToKeysym(name.c_str()));
}

KeyLookup KeyMap::xcbGetKeyCode(std::int32_t code, bool isUnicode) {
  // Read at each stroke: the local user may switch layouts between two keys.
  const unsigned group = ActiveGroup();
  KeyLookup found = findKeycode(code, isUnicode, group);
  if (found.error.empty() && found.keycode != 0) return found;

  const auto sym = static_cast<xcb_keysym_t>(SpareSymbol(code, isUnicode));
  // Clients read a key's symbol when they handle its event, from the map of that moment: a new
  // binding right behind the last one would let them read the wrong one.
  std::this_thread::sleep_until(lastSpareBind_ + kSpareSettle);
  xcb_change_keyboard_mapping(c_, 1, kSpareKeycode, 1, &sym);
  lastSpareBind_ = std::chrono::steady_clock::now();
  // The server gives the key a type of its choosing (a letter gets its capital on the second
  // level): read it back so that the mask, with Caps Lock lit too, gives this very symbol.
  Refresh();
  KeyLookup spare{kSpareKeycode, 0, false, {}};
  bool ok = false;
  if (desc_ != nullptr && sym != NoSymbol) spare.mask = MaskFor(kSpareKeycode, sym, group, ok, spare.liftLock);
  return spare;
}

}  // namespace rc::keyboard
