#pragma once
// Viewer modifier flags (1 Shift, 2 Ctrl, 4 Alt, added up) and the X core modifier masks they
// lock around an injected stroke or button press.


#include <cstdint>

// Xlib's display type, declared here so that its macros stay out of this header.
typedef struct _XDisplay Display;

namespace rc::keyboard {

inline constexpr unsigned kShiftMask = 1;
inline constexpr unsigned kLockMask = 2;
inline constexpr unsigned kControlMask = 4;
inline constexpr unsigned kMod1Mask = 8;

// Decoded by subtraction, so values above 7 set all three and negative values none.
constexpr unsigned FlagsToMask(std::int32_t flags) {
  unsigned mask = 0;
  if (flags >= 4) {
    mask |= kMod1Mask;
    flags -= 4;
  }
  if (flags >= 2) {
    mask |= kControlMask;
    flags -= 2;
  }
  if (flags >= 1) mask |= kShiftMask;
  return mask;
}

// Locks (`values` = `mask`) or unlocks (`values` = 0) the `mask` modifiers of the core keyboard and
// sends the request at once, so that an unlock never waits in a buffer.
void LockModifiers(Display* dpy, unsigned mask, unsigned values);

}  // namespace rc::keyboard
