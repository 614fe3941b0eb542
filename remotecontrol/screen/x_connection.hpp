#pragma once
// An owned XCB connection opened with an explicit display name and authority file, and owners
// for the replies and events that XCB hands back.

#include <xcb/xcb.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>

namespace rc::screen {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter>;

class XConnection {
 public:
  // The MIT-MAGIC-COOKIE-1 entry for `display` is read from `xauthority` (when given) without
  // touching the environment.
  static std::expected<std::shared_ptr<XConnection>, std::string> Open(const std::string& display,
                                                                      const std::string& xauthority);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* get() const { return c_; }
  bool HasError() const { return xcb_connection_has_error(c_) != 0; }
  int ScreenNumber() const { return screen_; }
  int fd() const { return xcb_get_file_descriptor(c_); }

 private:
  XConnection(xcb_connection_t* c, int screen) : c_(c), screen_(screen) {}
  xcb_connection_t* c_;
  int screen_;
};

using XConnectionPtr = std::shared_ptr<XConnection>;

// The first screen of the connection's setup (the one the display names), or null.
xcb_screen_t* RootScreen(const XConnection& c);

}  // namespace rc::screen
