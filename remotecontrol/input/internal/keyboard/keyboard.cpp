#include "remotecontrol/input/internal/keyboard/keyboard.hpp"

#include <X11/XKBlib.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/logger/logger.hpp"
#include "remotecontrol/input/internal/keyboard/held_display.hpp"
#include "remotecontrol/input/internal/keyboard/keymap.hpp"
#include "remotecontrol/input/internal/keyboard/modifiers.hpp"
#include "remotecontrol/input/internal/keyboard/worker.hpp"

namespace rc::keyboard {

namespace {

// Browser codes of Shift, Ctrl and Alt: the viewer sends them as flags of the other keys.
bool Ignored(std::int32_t code) { return code == 16 || code == 17 || code == 18; }

bool IsArrow(std::int32_t code) { return code >= 37 && code <= 40; }

// Waits for the server's answer to a checked request; its error, if any, is of no use.
void Settle(xcb_connection_t* c, xcb_void_cookie_t cookie) { std::free(xcb_request_check(c, cookie)); }

Atom FindCapsIndicator(Display* dpy) {
  const HeldDisplay held(dpy);
  if (!held.Alive()) return None;
  XkbDescPtr desc = XkbAllocKeyboard();
  if (desc == nullptr) return None;
  Atom found = None;
  if (XkbGetNames(dpy, XkbIndicatorNamesMask, desc) == Success && desc->names != nullptr) {
    for (int i = 0; i < 5 && held.Alive(); ++i) {
      const Atom atom = desc->names->indicators[i];
      if (atom == None) break;
      char* text = nullptr;
      if (!XGetAtomNames(dpy, const_cast<Atom*>(&atom), 1, &text) || text == nullptr) continue;
      const bool caps = std::strstr(text, "Caps") != nullptr;
      XFree(text);
      if (caps) {
        logger::Println("keyboard::New::", " found atom value for caps");
        found = atom;
        break;
      }
    }
  }
  XkbFreeKeyboard(desc, 0, True);
  return found;
}

struct keyState {
  std::int32_t code = 0;
  bool isUnicode = false;
  xcb_keycode_t keycode = 0;  // what the stroke pressed; the final release lets go of the same key
};

class xAutoRepeatKeyboard final : public Keyboard {
 public:
  xAutoRepeatKeyboard(Display* dpy, xcb_connection_t* c, KeyboardTiming timing)
      : dpy_(dpy), c_(c), timing_(timing), keymap_(dpy, c) {
    Submit("keyboard::New::", [this] {
      CapsLockOff(dpy_);
      keymap_.SetCapsIndicator(FindCapsIndicator(dpy_));
    });
  }

  ~xAutoRepeatKeyboard() override { worker_.Stop(std::chrono::milliseconds(0)); }

  void AddKey(std::int32_t code, std::int32_t flags, bool isUnicode) override {
    if (Ignored(code)) return;
    bool startHold = false;
    {
      std::lock_guard lock(deleteKeyLock_);
      if (!keyHandleMap_.contains(code)) {
        keyHandleMap_.emplace(code, keyState{code, isUnicode, 0});
        startHold = true;
      }
    }
    keyPress(code, flags, isUnicode);
    if (startHold && !worker_.RunAfter(timing_.hold, [this, code] { keyRelease(code); })) {
      std::lock_guard lock(deleteKeyLock_);
      keyHandleMap_.erase(code);
    }
  }

  void HandleAltTab() override { keyPress(9, 4, false); }
  void HandleCtrlAltDelete() override { keyPress(46, 6, false); }
  void KeymapChanged() override { keymap_.Invalidate(); }
  bool Stop(std::chrono::milliseconds limit) override { return worker_.Stop(limit); }

 private:
  void Submit(const char* tag, OpWorker::Op op) {
    switch (worker_.Run(std::move(op), timing_.opLimit)) {
      case OpWorker::Result::Done: break;
      case OpWorker::Result::TimedOut: logger::Println(tag, " x operation timed out"); break;
      case OpWorker::Result::Refused: logger::Println(tag, " x operation dropped"); break;
    }
  }

  void keyPress(std::int32_t code, std::int32_t flags, bool isUnicode) {
    Submit("keyboard::keyPress::", [this, code, flags, isUnicode] { Stroke(code, flags, isUnicode); });
  }

  // Runs on the operation task.
  void Stroke(std::int32_t code, std::int32_t flags, bool isUnicode) {
    const KeyLookup key = keymap_.xcbGetKeyCode(code, isUnicode);
    const xcb_keycode_t keycode = key.keycode;
    unsigned mask = key.mask;
    if (mask <= kShiftMask && flags >= 2) {
      mask = FlagsToMask(flags);
    }
    if (!isUnicode && IsArrow(code) && flags == 1 && mask == 0) mask = kShiftMask;
    {
      std::lock_guard lock(deleteKeyLock_);
      if (auto it = keyHandleMap_.find(code); it != keyHandleMap_.end()) it->second.keycode = keycode;
    }
    if (key.liftLock) LockModifiers(dpy_, kLockMask, 0);
    LockModifiers(dpy_, mask, mask);
    const auto press = xcb_test_fake_input_checked(c_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    const auto release =
        xcb_test_fake_input_checked(c_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    LockModifiers(dpy_, mask, 0);
    if (key.liftLock) LockModifiers(dpy_, kLockMask, kLockMask);
    Settle(c_, press);
    Settle(c_, release);
    xcb_flush(c_);
  }

  // The final release of a held code, on the operation task.
  void keyRelease(std::int32_t code) {
    xcb_keycode_t keycode = 0;
    {
      std::lock_guard lock(deleteKeyLock_);
      auto it = keyHandleMap_.find(code);
      if (it == keyHandleMap_.end()) return;
      keycode = it->second.keycode;
      keyHandleMap_.erase(it);
    }
    if (keycode == 0) return;
    Settle(c_, xcb_test_fake_input_checked(c_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
    xcb_flush(c_);
  }

  Display* dpy_;
  xcb_connection_t* c_;
  const KeyboardTiming timing_;
  KeyMap keymap_;  // used on the operation task only
  std::mutex deleteKeyLock_;
  std::map<std::int32_t, keyState> keyHandleMap_;
  OpWorker worker_;  // last: its task ends before the fields it uses go
};

}  // namespace

void CapsLockOff(Display* dpy) {
  const HeldDisplay held(dpy);
  if (!held.Alive()) return;
  XkbLockModifiers(dpy, XkbUseCoreKbd, 0xff, 0);
  if (held.Alive()) XSync(dpy, False);
}

std::unique_ptr<Keyboard> New(Display* dpy, xcb_connection_t* c, KeyboardTiming timing) {
  return std::make_unique<xAutoRepeatKeyboard>(dpy, c, timing);
}

}  // namespace rc::keyboard
