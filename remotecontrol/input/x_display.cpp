/*
 * Opens the Xlib display for an input object, hands its event queue to XCB, and selects XKB events
 * for keyboard map changes. It also offers three ways to end the connection: Close for a server
 * that answers, Abort to shut the socket so that every wait ends, and Abandon to give the display
 * up without closing it. Answers checks with a time-bounded round trip whether Close can be used.
 */
#include "remotecontrol/input/x_display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/commonutils/xauth/xauthority.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/input/internal/keyboard/held_display.hpp"
#include "remotecontrol/input/x_io_exit.h"

namespace rc::input {

namespace {

// Returning 0 keeps Xlib's default handler, which ends the process, from running on protocol
// errors.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Only logs the loss; the exit handler that OpenXlibDisplay sets on each display governs what
// follows.
int LogXIOError(Display*) {
  logger::Println("input::XDisplay::", " x connection lost");
  return 0;
}

// XSetAuthorization is process-wide: the opens that use it take turns.
std::mutex& OpenMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Display* OpenXlibDisplay(const std::string& display, const std::string& xauthority) {
  // XInitThreads must come before any other Xlib call for multithreaded use, and the handlers are
  // process-wide, so this runs once.
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(IgnoreXError);
    XSetIOErrorHandler(LogXIOError);
  });
  Display* dpy = nullptr;
  {
    std::lock_guard lock(OpenMutex());
    // The cookie is set only for this open and cleared right after, all under the mutex, so no
    // other open picks it up.
    auto cookie = commonutils::xauth::ReadXauthCookie(xauthority, display);
    if (cookie) {
      XSetAuthorization(cookie->name.data(), static_cast<int>(cookie->name.size()), cookie->data.data(),
                        static_cast<int>(cookie->data.size()));
    }
    dpy = XOpenDisplay(display.c_str());
    if (cookie) XSetAuthorization(nullptr, 0, nullptr, 0);
  }
  if (dpy != nullptr) XSetIOErrorExitHandler(dpy, rc_input_keep_running, nullptr);
  return dpy;
}

std::expected<std::unique_ptr<XDisplay>, std::string> XDisplay::Open(const std::string& display,
                                                                     const std::string& xauthority) {
  Display* dpy = OpenXlibDisplay(display, xauthority);
  if (dpy == nullptr) return std::unexpected("cannot open display " + display);
  xcb_connection_t* c = XGetXCBConnection(dpy);
  if (c == nullptr || xcb_connection_has_error(c) != 0) {
    XCloseDisplay(dpy);
    return std::unexpected("no usable connection to " + display);
  }
  // From here on, events are read through XCB rather than through Xlib's queue.
  XSetEventQueueOwner(dpy, XCBOwnsEventQueue);
  // libxcb grows a connection's table of extensions when one is first named, and a task that
  // looked another one up just before may then read the table it replaced: the extensions the
  // input tasks share this connection for are named here, before any of them starts.
  xcb_prefetch_extension_data(c, &xcb_input_id);
  xcb_prefetch_extension_data(c, &xcb_test_id);
  std::unique_ptr<XDisplay> x(new XDisplay(dpy, c));
  const keyboard::HeldDisplay held(dpy);
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  // major and minor go in as the compiled XKB version; without the extension, xkbEventBase_ stays
  // -1.
  if (held.Alive() && XkbQueryExtension(dpy, &opcode, &event, &error, &major, &minor)) {
    x->xkbEventBase_ = event;
    const unsigned long mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    if (held.Alive()) XkbSelectEvents(dpy, XkbUseCoreKbd, mask, mask);
    if (held.Alive()) XFlush(dpy);
  }
  return x;
}

void XDisplay::Abort() {
  // shutdown, unlike close, leaves the descriptor to XCB while still ending every blocked read.
  if (c_ != nullptr) ::shutdown(xcb_get_file_descriptor(c_), SHUT_RDWR);
}

bool XDisplay::Answers(std::chrono::milliseconds limit) {
  if (HasError()) return false;
  // GetInputFocus serves as a cheap round trip; a reply and an error both count as an answer.
  const auto cookie = xcb_get_input_focus(c_);
  xcb_flush(c_);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c_, cookie.sequence, &reply, &error) != 0) {
      std::free(reply);
      std::free(error);
      return true;
    }
    if (HasError()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits for input for at most the time left, then loops to poll for the reply and check for
    // connection errors again.
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void XDisplay::Abandon() {
  static std::mutex mu;
  static auto* abandoned = new std::vector<Display*>;  // never destroyed: the list outlives exit
  std::lock_guard lock(mu);
  // The display is kept listed and never closed, because closing would wait for a server that does
  // not answer.
  if (dpy_ != nullptr) abandoned->push_back(dpy_);
  dpy_ = nullptr;
  c_ = nullptr;
}

void XDisplay::Close() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
  dpy_ = nullptr;
  c_ = nullptr;
}

// After Close or Abandon has cleared dpy_, this does nothing.
XDisplay::~XDisplay() { Close(); }

}  // namespace rc::input
