#include "remotecontrol/screen/x_connection.hpp"

#include <cstdlib>

#include "internal/commonutils/xauthority.hpp"

namespace rc::screen {

std::expected<std::shared_ptr<XConnection>, std::string> XConnection::Open(const std::string& display,
                                                                          const std::string& xauthority) {
  int screen = 0;
  xcb_connection_t* c = nullptr;
  const char* name = display.empty() ? nullptr : display.c_str();
  if (xauthority.empty()) {
    c = xcb_connect(name, &screen);
  } else {
    char* host = nullptr;
    int number = 0;
    if (!xcb_parse_display(name, &host, &number, &screen)) return std::unexpected(std::string("bad display name"));
    const std::string host_s = host ? host : "";
    std::free(host);
    auto cookie = commonutils::ReadXauthCookie(xauthority, host_s, number);
    if (cookie) {
      xcb_auth_info_t auth{static_cast<int>(cookie->name.size()), cookie->name.data(),
                           static_cast<int>(cookie->data.size()), cookie->data.data()};
      c = xcb_connect_to_display_with_auth_info(name, &auth, &screen);
    } else {
      xcb_auth_info_t none{0, nullptr, 0, nullptr};
      c = xcb_connect_to_display_with_auth_info(name, &none, &screen);
    }
  }
  if (!c) return std::unexpected(std::string("error establishing connection"));
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::unexpected(std::string("connection has errors"));
  }
  return std::shared_ptr<XConnection>(new XConnection(c, screen));
}

XConnection::~XConnection() { xcb_disconnect(c_); }


xcb_screen_t* RootScreen(const XConnection& c) {
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  if (!setup) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it))
    if (i == c.ScreenNumber()) return it.data;
  return nullptr;
}

}  // namespace rc::screen
