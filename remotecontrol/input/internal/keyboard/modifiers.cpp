#include "remotecontrol/input/internal/keyboard/modifiers.hpp"

#include <X11/XKBlib.h>

namespace rc::keyboard {

void LockModifiers(Display* dpy, unsigned mask, unsigned values) {
  if (dpy == nullptr || mask == 0) return;
  XkbLockModifiers(dpy, XkbUseCoreKbd, mask, values);
  XFlush(dpy);
}

}  // namespace rc::keyboard
