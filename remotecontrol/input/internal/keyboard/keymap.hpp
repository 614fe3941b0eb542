#pragma once
// Keysym -> keycode and modifier mask through the X server's current keyboard map, with the spare
// keycode 255 bound to symbols the map lacks.
//
// The map is held as our own copy, fetched again after the server reports a change (the owner of
// the connection calls Invalidate) and after each binding of the spare keycode, because the
// connection's events never pass through Xlib.
// Not thread-safe: used from the keyboard's one operation task.

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "remotecontrol/input/internal/keyboard/keysym_tables.hpp"

namespace rc::keyboard {

inline constexpr xcb_keycode_t kSpareKeycode = 255;
// Least time between two bindings of the spare keycode.
inline constexpr std::chrono::milliseconds kSpareSettle{19};

struct KeyLookup {
  xcb_keycode_t keycode = 0;
  unsigned mask = 0;
  bool liftLock = false;  // the lit Caps Lock must be lifted around the stroke
  std::string error;      // empty when found
};

class KeyMap {
 public:
  KeyMap(Display* dpy, xcb_connection_t* c);
  ~KeyMap();
  KeyMap(const KeyMap&) = delete;
  KeyMap& operator=(const KeyMap&) = delete;

  // Marks the copy stale; the next lookup fetches the map again. Safe from any task.
  void Invalidate() { stale_.store(true, std::memory_order_release); }

  // The keycode that gives `keysym` while the keyboard's group is `group`, and the first mask of
  // 0..8 under which it does. With Caps Lock lit the mask is chosen so that the key gives `keysym`
  // together with the lit Lock.
  KeyLookup findKeycodeForKeySym(KeySym32 keysym, unsigned group);
  KeyLookup findKeycode(std::int32_t code, bool isUnicode, unsigned group) {
    return findKeycodeForKeySym(getKeySymForUnicode(code, isUnicode), group);
  }
  // findKeycode in the group the keyboard is in now, falling back to the spare keycode bound to
  // SpareSymbol. The group is only read, never changed: it is the local user's layout.
  KeyLookup xcbGetKeyCode(std::int32_t code, bool isUnicode);
  // The symbol the spare keycode takes for a code the map lacks: a special key's own keysym, or
  // the character's Unicode keysym ("U<hex code>").
  static KeySym32 SpareSymbol(std::int32_t code, bool isUnicode);

  bool CapsLit();
  void SetCapsIndicator(Atom atom) { capsIndicator_ = atom; }

 private:
  void Refresh();
  // The keyboard's group (locked, latched and base together); the first group when unreadable.
  unsigned ActiveGroup();
  // The symbol a client sees for the key under `mods` in keyboard group `group`.
  KeySym32 SymAt(xcb_keycode_t keycode, unsigned mods, unsigned group) const;
  unsigned MaskFor(xcb_keycode_t keycode, KeySym32 keysym, unsigned group, bool& found, bool& liftLock);

  Display* dpy_;
  xcb_connection_t* c_;
  Atom capsIndicator_ = None;
  XkbDescPtr desc_ = nullptr;
  std::atomic<bool> stale_{true};
  std::chrono::steady_clock::time_point lastSpareBind_{};
};

}  // namespace rc::keyboard
