#pragma once
// The input object's own Xlib display, opened with an explicit display name and authority file,
// with its events left to XCB so that one reader can wait on them.

#include <xcb/xcb.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace rc::input {

// An Xlib display opened with the cookie of `xauthority` (none when empty); null on failure.
// Installs, once, the process-wide error handlers that keep X errors from ending the process.
Display* OpenXlibDisplay(const std::string& display, const std::string& xauthority);

class XDisplay {
 public:
  static std::expected<std::unique_ptr<XDisplay>, std::string> Open(const std::string& display,
                                                                   const std::string& xauthority);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* dpy() const { return dpy_; }
  xcb_connection_t* connection() const { return c_; }
  // The first event code of XKEYBOARD (its events report keyboard map changes); -1 without it.
  int xkbEventBase() const { return xkbEventBase_; }
  bool HasError() const { return c_ == nullptr || xcb_connection_has_error(c_) != 0; }
  // Shuts the socket so that every wait on this connection ends.
  void Abort();
  // True when the server answers a round trip within `limit`. No other task may read the
  // connection meanwhile.
  bool Answers(std::chrono::milliseconds limit);
  // Closes the display; nothing may use it afterwards.
  void Close();
  // After Abort: the display is given up without closing (closing would wait for the server);
  // it stays listed for the life of the process.
  void Abandon();

 private:
  XDisplay(Display* dpy, xcb_connection_t* c) : dpy_(dpy), c_(c) {}
  Display* dpy_;
  xcb_connection_t* c_;
  int xkbEventBase_ = -1;
};

}  // namespace rc::input
