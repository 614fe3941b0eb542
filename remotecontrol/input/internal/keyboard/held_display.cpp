/*
 * The constructor takes Xlib's display lock and the destructor drops it, so one object brackets a
 * run of requests; Alive asks the helper before each.
 */
#include "remotecontrol/input/internal/keyboard/held_display.hpp"

#include <X11/Xlib.h>

#include "remotecontrol/input/internal/keyboard/xlib_ready.h"

namespace rc::keyboard {

HeldDisplay::HeldDisplay(Display* dpy) : dpy_(dpy) {
  if (dpy_ != nullptr) XLockDisplay(dpy_);
}

HeldDisplay::~HeldDisplay() {
  if (dpy_ != nullptr) XUnlockDisplay(dpy_);
}

bool HeldDisplay::Alive() const { return dpy_ != nullptr && rc_xlib_ready_for_request(dpy_) != 0; }

}  // namespace rc::keyboard
