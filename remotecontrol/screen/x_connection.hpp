#pragma once
// An owned XCB connection opened with an explicit display name and authority file, and owners
// for the replies and events that XCB hands back.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

namespace rc::screen {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter>;

// How long opening a connection may wait for the X server: the socket's connect and the server's
// answer to the connection setup. A server that is stopped or wedged never answers.
inline constexpr std::chrono::milliseconds kXConnectLimit = std::chrono::seconds(5);

class XConnection {
 public:
  // The MIT-MAGIC-COOKIE-1 entry for `display` is read from `xauthority` (when empty, from the
  // file the X libraries would take) without touching the environment. Gives up after `limit`, or
  // when `stop` is requested.
  static std::expected<std::shared_ptr<XConnection>, std::string> Open(const std::string& display,
                                                                      const std::string& xauthority,
                                                                      std::chrono::milliseconds limit = kXConnectLimit,
                                                                      std::stop_token stop = {});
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
