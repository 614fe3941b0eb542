#include "remotecontrol/input/internal/keyboard/modifiers.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>

namespace rc::keyboard {

bool Alive(Display* dpy) {
  if (dpy == nullptr) return false;
  xcb_connection_t* c = XGetXCBConnection(dpy);
  return c != nullptr && xcb_connection_has_error(c) == 0;
}

void LockModifiers(Display* dpy, unsigned mask, unsigned values) {
  if (mask == 0 || !Alive(dpy)) return;
  XkbLockModifiers(dpy, XkbUseCoreKbd, mask, values);
  XFlush(dpy);
}

}  // namespace rc::keyboard
