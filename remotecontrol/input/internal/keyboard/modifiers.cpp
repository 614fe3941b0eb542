#include "remotecontrol/input/internal/keyboard/modifiers.hpp"

#include <X11/XKBlib.h>

#include "remotecontrol/input/internal/keyboard/held_display.hpp"

namespace rc::keyboard {

void LockModifiers(Display* dpy, unsigned mask, unsigned values) {
  if (mask == 0) return;
  const HeldDisplay held(dpy);
  if (!held.Alive()) return;
  XkbLockModifiers(dpy, XkbUseCoreKbd, mask, values);
  if (held.Alive()) XFlush(dpy);
}

}  // namespace rc::keyboard
