#include "remotecontrol/screen/x_connection.hpp"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <algorithm>
#include <optional>
#include <vector>

namespace rc::screen {

namespace {

struct AuthEntry {
  std::uint16_t family = 0;
  std::string address, number, name, data;
};

constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;

// Authority files hold a few short records; anything past this is not read.
constexpr std::size_t kMaxAuthFileBytes = 1 << 20;

// Reads the big-endian records of an authority file; a truncated record ends the list.
std::vector<AuthEntry> ReadAuthFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(kMaxAuthFileBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  std::vector<AuthEntry> out;
  std::size_t pos = 0;
  auto u16 = [&](std::uint16_t& v) {
    if (pos + 2 > bytes.size()) return false;
    v = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[pos]) << 8) | static_cast<unsigned char>(bytes[pos + 1]));
    pos += 2;
    return true;
  };
  auto field = [&](std::string& s) {
    std::uint16_t n = 0;
    if (!u16(n) || pos + n > bytes.size()) return false;
    s.assign(bytes, pos, n);
    pos += n;
    return true;
  };
  for (;;) {
    AuthEntry e;
    if (!u16(e.family) || !field(e.address) || !field(e.number) || !field(e.name) || !field(e.data)) break;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<AuthEntry> FindCookie(const std::string& path, const std::string& host, int display) {
  char hostname[256] = {};
  gethostname(hostname, sizeof hostname - 1);
  const std::string number = std::to_string(display);
  std::optional<AuthEntry> any;
  for (auto& e : ReadAuthFile(path)) {
    if (e.name != "MIT-MAGIC-COOKIE-1" || (!e.number.empty() && e.number != number)) continue;
    const bool local = host.empty() || host == "unix" || host == hostname;
    if (e.family == kFamilyWild || (e.family == kFamilyLocal && local && e.address == hostname) ||
        (!host.empty() && e.address == host))
      return e;
    if (!any) any = e;
  }
  return any;
}

}  // namespace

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
    std::optional<AuthEntry> cookie = FindCookie(xauthority, host_s, number);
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
