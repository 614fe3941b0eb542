#pragma once
/* Whether an Xlib display can take a request. It is C because it reads the display's state under
   the display lock, which only Xlib's internal header describes. */

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when a request on `dpy` now goes into Xlib's own buffer: the connection has not
   failed, and Xlib holds the connection's socket. Takes the socket from XCB first when XCB holds
   it; a connection lost meanwhile then shows here, as the display's I/O error. */
int rc_xlib_ready_for_request(Display* dpy);

#ifdef __cplusplus
}
#endif
