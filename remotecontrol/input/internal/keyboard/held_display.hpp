#pragma once
// Xlib requests on a display that several tasks share and whose server may vanish at any moment.

// Xlib's display type, declared here so that its macros stay out of this header.
typedef struct _XDisplay Display;

namespace rc::keyboard {

// Holds the display for the calling task around a run of Xlib requests (Xlib's user lock: other
// tasks' Xlib calls, and XCB's taking the socket back from Xlib, wait until it is let go).
// A display whose connection has failed, or would fail in the middle of a request, must not be
// given one: Xlib's request macros then write through a null pointer. Alive() is asked before each
// request; after a true answer, and while the display is held, the request goes into Xlib's own
// buffer, and a connection that fails meanwhile only makes the call fail. A null display is never
// alive.
class HeldDisplay {
 public:
  explicit HeldDisplay(Display* dpy);
  ~HeldDisplay();
  HeldDisplay(const HeldDisplay&) = delete;
  HeldDisplay& operator=(const HeldDisplay&) = delete;

  bool Alive() const;

 private:
  Display* dpy_;
};

}  // namespace rc::keyboard
