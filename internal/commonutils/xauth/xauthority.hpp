#pragma once
// The MIT-MAGIC-COOKIE-1 entry of an X authority file for one display, found as the X libraries
// find it (family, address and display number), so that X connections can be opened with the
// display and authority file passed explicitly instead of through the environment.

#include <cstddef>
#include <optional>
#include <string>

namespace rc::commonutils::xauth {

struct XauthCookie {
  std::string name;  // "MIT-MAGIC-COOKIE-1"
  std::string data;
};

// Authority files hold a few short records; a larger file is refused without being read.
inline constexpr std::size_t kMaxXauthFileBytes = std::size_t{1} << 20;

// The cookie for display `number` on `host` (empty, "unix" or a loopback name for this machine). Only an entry of
// any host (family Wild), of this machine (family Local with this machine's name) or whose
// address is `host` is taken; a record cut short and everything after it are ignored. Nothing
// when the file is missing, not a regular file or larger than kMaxXauthFileBytes.
std::optional<XauthCookie> ReadXauthCookie(const std::string& path, const std::string& host, int number);

// The same for a display name "[protocol/][host]:N[.S]"; nothing when the name has no number.
std::optional<XauthCookie> ReadXauthCookie(const std::string& path, const std::string& display);

struct DisplayName {
  std::string host;  // empty for a local connection
  int number = -1;
};
// The host and display number of "[protocol/][host]:N[.S]"; nothing when the name has no number.
std::optional<DisplayName> ParseDisplayName(const std::string& display);

// An authority file's record of `cookie` for display `number` on any host, as the X libraries
// read it.
std::string XauthRecordForAnyHost(int number, const XauthCookie& cookie);

}  // namespace rc::commonutils::xauth
