#include "remotecontrol/input/internal/keyboard/xlib_ready.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlibint.h>

/* Xlib takes the socket back from XCB inside a request, when the request finds no room in its
   buffer. Should the connection fail right there, the request goes on without a buffer and writes
   through a null pointer. Flushing takes the socket outside any request, where a failure is only
   the display's I/O error. The display's user lock, when the caller holds it, keeps the socket
   with Xlib afterwards: XCB's taking it back waits for that lock. */
int rc_xlib_ready_for_request(Display* dpy) {
  int ready;
  LockDisplay(dpy);
  if (!(dpy->flags & XlibDisplayIOError)) _XFlush(dpy);
  ready = !(dpy->flags & XlibDisplayIOError) && !xcb_connection_has_error(XGetXCBConnection(dpy));
  UnlockDisplay(dpy);
  return ready;
}
