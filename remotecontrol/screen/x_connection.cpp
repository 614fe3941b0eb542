/*
 * Opens an X connection without letting XCB find the server or the cookie. The display name is
 * parsed and a socket is connected within a deadline. The MIT-MAGIC-COOKIE-1 for that host and
 * display number is read from the chosen authority file. XCB then gets the socket and cookie while
 * a watchdog bounds its setup handshake. The parsed screen number is kept so RootScreen can pick
 * that screen from the setup.
 */
#include "remotecontrol/screen/x_connection.hpp"

#include <cstdlib>

#include "internal/commonutils/xauth/xauthority.hpp"
#include "remotecontrol/screen/x_socket.hpp"

namespace rc::screen {

namespace {

// The authority file the X libraries read when none is named.
std::string DefaultAuthorityFile() {
  // A non-empty XAUTHORITY wins, then $HOME/.Xauthority. With neither, an empty path goes to the
  // cookie reader.
  if (const char* file = std::getenv("XAUTHORITY"); file && *file) return file;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.Xauthority";
  return "";
}

}  // namespace

std::expected<std::shared_ptr<XConnection>, std::string> XConnection::Open(const std::string& display,
                                                                          const std::string& xauthority,
                                                                          std::chrono::milliseconds limit,
                                                                          std::stop_token stop) {
  // One deadline covers both the socket connect and the server's setup answer, so the two waits
  // share a single limit.
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  int screen = 0;
  int number = 0;
  char* host = nullptr;
  if (!xcb_parse_display(display.empty() ? nullptr : display.c_str(), &host, &number, &screen))
    return std::unexpected(std::string("bad display name"));
  // xcb_parse_display allocates the host, which is freed right after the copy. A null host becomes
  // the empty string.
  const std::string hostName = host ? host : "";
  std::free(host);
  auto socket = ConnectXSocket(hostName, number, deadline, stop);
  if (!socket) return std::unexpected(socket.error());
  auto cookie = commonutils::xauth::ReadXauthCookie(xauthority.empty() ? DefaultAuthorityFile() : xauthority, hostName, number);
  xcb_auth_info_t auth{};
  // Without a cookie, XCB gets no auth info and sends the setup unauthenticated.
  if (cookie) {
    auth = {static_cast<int>(cookie->name.size()), cookie->name.data(), static_cast<int>(cookie->data.size()),
            cookie->data.data()};
  }
  // XCB waits for the server's answer to the setup without a limit: the watchdog ends that wait.
  SocketWatchdog watchdog(socket->get(), deadline, stop);
  if (!watchdog.Armed()) return std::unexpected(std::string("cannot watch the connection"));
  // release hands the descriptor to XCB, which closes it from then on.
  xcb_connection_t* c = xcb_connect_to_fd(socket->release(), cookie ? &auth : nullptr);
  // Disarm tells whether the watchdog cut the socket. Both that case and a connection error go
  // through xcb_disconnect, because xcb_connect_to_fd returns an error connection rather than
  // null.
  const bool cut = watchdog.Disarm();
  if (cut || xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    // The message tells a requested stop apart from a server that did not answer before the
    // deadline.
    if (cut) return std::unexpected(stop.stop_requested() ? std::string("stopped while connecting to the X server")
                                                          : std::string("no answer from the X server in time"));
    return std::unexpected(std::string("connection has errors"));
  }
  return std::shared_ptr<XConnection>(new XConnection(c, screen));
}

XConnection::~XConnection() { xcb_disconnect(c_); }


xcb_screen_t* RootScreen(const XConnection& c) {
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  if (!setup) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // Walks the setup's screens to the one the display name numbers; null when the setup lists fewer
  // screens.
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it))
    if (i == c.ScreenNumber()) return it.data;
  return nullptr;
}

}  // namespace rc::screen
