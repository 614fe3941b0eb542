#pragma once
// Keysym -> keycode and modifier mask through the X server's current keyboard map, with the spare
// keycode 255 bound to symbols the map lacks.
//
// The map is held as our own copy, fetched again after the server reports a change (the owner of
// the connection calls Invalidate), because the connection's events never pass through Xlib.
// Not thread-safe: used from the keyboard's one operation task.

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "remotecontrol/input/internal/keyboard/keysym_tables.hpp"

namespace rc::keyboard {

inline constexpr xcb_keycode_t kSpareKeycode = 255;

struct KeyLookup {
  xcb_keycode_t keycode = 0;
  unsigned mask = 0;
  std::string error;  // empty when found
};

class KeyMap {
 public:
  KeyMap(Display* dpy, xcb_connection_t* c);
  ~KeyMap();
  KeyMap(const KeyMap&) = delete;
  KeyMap& operator=(const KeyMap&) = delete;

  // Marks the copy stale; the next lookup fetches the map again. Safe from any task.
  void Invalidate() { stale_.store(true, std::memory_order_release); }

  // The keycode that gives `keysym` and the first mask of 0..8 under which it does. With Caps Lock
  // lit the mask is chosen so that the key gives `keysym` together with the lit Lock.
  KeyLookup findKeycodeForKeySym(KeySym32 keysym);
  KeyLookup findKeycode(std::int32_t code, bool isUnicode) {
    return findKeycodeForKeySym(getKeySymForUnicode(code, isUnicode));
  }
  // findKeycode, falling back to the spare keycode bound to "U<hex code>" (mask 0).
  std::pair<xcb_keycode_t, unsigned> xcbGetKeyCode(std::int32_t code, bool isUnicode);

  bool CapsLit();
  void SetCapsIndicator(Atom atom) { capsIndicator_ = atom; }

 private:
  void Refresh();
  KeySym32 SymAt(xcb_keycode_t keycode, unsigned mods) const;

  Display* dpy_;
  xcb_connection_t* c_;
  Atom capsIndicator_ = None;
  XkbDescPtr desc_ = nullptr;
  std::atomic<bool> stale_{true};
  // What we last bound to the spare keycode; the fetched map tells it after a refresh.
  KeySym32 spare_ = 0;
};

}  // namespace rc::keyboard
