/*
 * Records the input that reaches a full-screen override-redirect window, and answers keyboard and
 * pointer queries for the test. A background thread runs Loop on one Xlib connection, turns key,
 * button and motion events into OracleEvent records, appends them to events_ under mu_, and wakes
 * waiters through cv_. Text, Events, Clear, WaitFor and WaitText read or reset that shared list
 * from the test thread, while the query methods use a second connection. The destructor sets stop_
 * and writes the eventfd so that a Loop blocked in poll returns, then joins the thread before
 * closing both connections.
 */
#include "testing/x_oracle.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <clocale>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

#include "remotecontrol/input/x_display.hpp"

namespace rc::testing {

XOracle::XOracle(const std::string& display, const std::string& xauthority) {
  // A UTF-8 character-type locale makes Xutf8LookupString and the input method in Loop yield UTF-8
  // text.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  dpy_ = input::OpenXlibDisplay(display, xauthority);
  // Test-thread calls go through this second connection, so they never share the connection the
  // loop thread reads.
  query_ = input::OpenXlibDisplay(display, xauthority);
  if (dpy_ == nullptr || query_ == nullptr) throw std::runtime_error("oracle cannot open " + display);
  const int screen = DefaultScreen(dpy_);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen),
                          DisplayHeight(dpy_, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy_, window_);
  // Selecting keyboard-change events lets the loop refresh Xlib's cached keymap, so that looked-up
  // text follows the layout in force at each key press.
  XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
  // The window must be mapped on the server before it is focused; focusing an unviewable window
  // fails with BadMatch.
  XSync(dpy_, False);
  XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
  XSync(dpy_, False);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

XOracle::~XOracle() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  const std::uint64_t one = 1;
  // This makes the loop's poll return at once instead of after its 100 ms timeout.
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  thread_.join();
  close(wakeFd_);
  XCloseDisplay(dpy_);
  XCloseDisplay(query_);
}

void XOracle::Loop() {
  // "@im=none" picks Xlib's built-in input method; if XOpenIM still fails, ic stays null and
  // lookups fall back to XLookupString.
  XSetLocaleModifiers("@im=none");
  XIM im = XOpenIM(dpy_, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window_,
                          XNFocusWindow, window_, nullptr)
              : nullptr;
  int xkbEvent = -1, op = 0, err = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  // Without XKB, xkbEvent stays -1, so the check below only matches core MappingNotify.
  if (XkbQueryExtension(dpy_, &op, &xkbEvent, &err, &major, &minor) == False) xkbEvent = -1;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    // The loop polls only when Xlib has nothing queued, and the 100 ms timeout bounds how long a
    // stop_ request can go unseen.
    if (XPending(dpy_) == 0) {
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      poll(fds, 2, 100);
      continue;
    }
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == MappingNotify || (xkbEvent >= 0 && ev.type == xkbEvent)) {
      XRefreshKeyboardMapping(&ev.xmapping);
      continue;
    }
    OracleEvent rec{OracleEvent::Motion};
    switch (ev.type) {
      case KeyPress: {
        rec = {OracleEvent::Key, ev.xkey.keycode, ev.xkey.state, ev.xkey.x_root, ev.xkey.y_root, {}};
        char buf[64];
        KeySym sym = NoSymbol;
        Status status = 0;
        int n = ic ? Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf, &sym, &status)
                   : XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        // With an input context, text is kept only for statuses that carry characters; a bare
        // Shift press, for example, adds nothing.
        if (n > 0 && (!ic || status == XLookupChars || status == XLookupBoth)) rec.text.assign(buf, n);
        break;
      }
      case KeyRelease:
        rec = {OracleEvent::KeyUp, ev.xkey.keycode, ev.xkey.state, ev.xkey.x_root, ev.xkey.y_root, {}};
        break;
      case ButtonPress:
      case ButtonRelease:
        rec = {ev.type == ButtonPress ? OracleEvent::Press : OracleEvent::Release, ev.xbutton.button,
               ev.xbutton.state, ev.xbutton.x_root, ev.xbutton.y_root, {}};
        break;
      case MotionNotify:
        rec = {OracleEvent::Motion, 0, ev.xmotion.state, ev.xmotion.x_root, ev.xmotion.y_root, {}};
        break;
      default:
        continue;
    }
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(rec));
    }
    cv_.notify_all();
  }
  if (ic) XDestroyIC(ic);
  if (im) XCloseIM(im);
}

std::string XOracle::Text() const {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& e : events_) text += e.text;
  return text;
}

std::vector<OracleEvent> XOracle::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void XOracle::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

bool XOracle::WaitFor(const std::function<bool(const std::vector<OracleEvent>&)>& done,
                      std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is checked under mu_ on every wake, including the notify after each recorded
  // event; the call returns false if the predicate still fails at the deadline.
  return cv_.wait_for(lock, limit, [&] { return done(events_); });
}

bool XOracle::WaitText(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitFor(
      [&](const std::vector<OracleEvent>& evs) {
        std::string got;
        for (const auto& e : evs) got += e.text;
        // Only the byte count is compared, not the content: waiting for "ab" succeeds once any two
        // bytes have been typed.
        return got.size() >= text.size();
      },
      limit);
}

unsigned XOracle::ModifierState() const {
  XkbStateRec state{};
  XkbGetState(query_, XkbUseCoreKbd, &state);
  return state.locked_mods | state.latched_mods | state.base_mods;
}

void XOracle::LockModifiers(unsigned mask, unsigned values) const {
  XkbLockModifiers(query_, XkbUseCoreKbd, mask, values);
  XSync(query_, False);
}

void XOracle::LockGroup(unsigned group) const {
  XkbLockGroup(query_, XkbUseCoreKbd, group);
  XSync(query_, False);
}

unsigned XOracle::Group() const {
  XkbStateRec state{};
  XkbGetState(query_, XkbUseCoreKbd, &state);
  return state.group;
}

unsigned XOracle::Keycode(unsigned long keysym) const {
  // A fresh map each time: this connection does not follow map changes.
  XkbDescPtr xkb = XkbGetMap(query_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  unsigned found = 0;
  // The outer loop stops after the lowest keycode that has the keysym; 0 means no key produces it.
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && found == 0; ++kc)
    for (int i = 0; i < XkbKeyNumSyms(xkb, kc); ++i)
      if (XkbKeySym(xkb, kc, i) == keysym) found = static_cast<unsigned>(kc);
  XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
  return found;
}

std::vector<std::vector<unsigned long>> XOracle::Keys() const {
  XkbDescPtr xkb = XkbGetMap(query_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  // Keycodes fit in 8 bits, so there are 256 slots; those outside min..max stay empty.
  std::vector<std::vector<unsigned long>> keys(256);
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
    auto& key = keys[kc];
    // Each entry holds the group info first, then one key-type index per group, then every symbol,
    // group by group.
    key.push_back(XkbKeyGroupInfo(xkb, kc));
    for (int g = 0; g < XkbKeyNumGroups(xkb, kc); ++g) key.push_back(xkb->map->key_sym_map[kc].kt_index[g]);
    for (int i = 0; i < XkbKeyNumSyms(xkb, kc); ++i) key.push_back(XkbKeySym(xkb, kc, i));
  }
  XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
  return keys;
}

std::pair<int, int> XOracle::Pointer() const {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(query_, DefaultRootWindow(query_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

}  // namespace rc::testing
