#pragma once
// Keyboard injection through XTEST: every viewer key-down becomes one complete stroke of the
// keycode the current keyboard map needs, with the needed modifiers locked around it through
// XKEYBOARD; a key receives one more release when its hold ends.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>

// Xlib's display type, declared here so that its macros stay out of this header.
typedef struct _XDisplay Display;

namespace rc::keyboard {

struct KeyboardTiming {
  // How long a caller waits for one X operation (including the ones queued before it).
  std::chrono::milliseconds opLimit{1000};
  // From a code's first key-down to its final release.
  std::chrono::milliseconds hold{200};
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual void AddKey(std::int32_t code, std::int32_t flags, bool isUnicode) = 0;
  virtual void HandleAltTab() = 0;
  virtual void HandleCtrlAltDelete() = 0;
  // The server's keyboard map changed; the next stroke looks keys up in the new one.
  virtual void KeymapChanged() = 0;
  // Ends the operation task; false when an operation still hangs on the X server after `limit`.
  virtual bool Stop(std::chrono::milliseconds limit) = 0;
};

// Unlocks every locked modifier of the core keyboard (Caps Lock, Num Lock...).
void CapsLockOff(Display* dpy);

// The display and connection belong to the caller and must outlive the injector's task.
std::unique_ptr<Keyboard> New(Display* dpy, xcb_connection_t* c, KeyboardTiming timing = {});

}  // namespace rc::keyboard
