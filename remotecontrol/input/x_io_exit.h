#pragma once
/* The I/O-error exit handler of the input object's Xlib displays. It is C because it works on the
   display lock, which only Xlib's internal header describes. */

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns, so the process goes on; the display stays dead and its calls fail from now on. */
void rc_input_keep_running(Display* dpy, void* unused);

#ifdef __cplusplus
}
#endif
