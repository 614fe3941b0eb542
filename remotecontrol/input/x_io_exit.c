#include "remotecontrol/input/x_io_exit.h"

#include <X11/Xlibint.h>

/* Xlib expects no return from here. Before calling, it has given back the display lock of the
   call that failed, which gives it back again on its way out, and it has kept the display for
   this thread alone, so that a call from any other thread would wait forever. Both are put back
   as the failing call found them. */
void rc_input_keep_running(Display* dpy, void* unused) {
  (void)unused;
  XUnlockDisplay(dpy);
  LockDisplay(dpy);
}
