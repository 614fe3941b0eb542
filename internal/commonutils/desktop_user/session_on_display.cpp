#include "internal/commonutils/desktop_user/session_on_display.hpp"

#include <utility>

#include "internal/commonutils/desktop_user/desktop_user.hpp"
#include "internal/commonutils/xauth/xauthority.hpp"

namespace rc::commonutils::desktop_user {

using display::DisplayEnv;
using login::BusSource;
using xauth::ParseDisplayName;

namespace {

bool IsLocalHost(const std::string& host) { return host.empty() || host == "unix" || host == "localhost"; }

}  // namespace

bool SameDisplay(const std::string& a, const std::string& b) {
  const auto x = ParseDisplayName(a), y = ParseDisplayName(b);
  if (!x || !y || x->number != y->number) return false;
  return x->host == y->host || (IsLocalHost(x->host) && IsLocalHost(y->host));
}

std::expected<std::optional<SessionOnDisplay>, std::string> DesktopSessionOnDisplay(const DisplayEnv& display,
                                                                                    std::string_view refusal,
                                                                                    const BusSource& bus) {
  auto session = DesktopUserSession(bus);
  if (!session) return std::unexpected(session.error());
  if (!*session) return std::nullopt;
  SessionOnDisplay found{std::move((*session)->user), std::move((*session)->display), std::nullopt};
  // The display may be another user's (a switch of sessions not yet seen, a display kept when a
  // search found none): nothing is done for this user on it then.
  const std::string refused = std::string(refusal) + " the desktop user " + found.user.name + ": ";
  if (!found.display.empty()) {
    if (!SameDisplay(found.display, display.display))
      return std::unexpected(refused + "its session is on display " + found.display + ", the display served is " +
                             display.display);
    return found;
  }
  // A session that names no display: the user's own authority admitting to the display shows that
  // the display is the user's.
  auto authority = XauthorityForUser(found.user, display, false);
  if (!authority || authority->path.empty()) {
    return std::unexpected(refused + "its session names no display and the user holds no cookie of the display served " +
                           display.display + (authority ? std::string() : " (" + authority.error() + ")"));
  }
  found.authority = std::move(*authority);
  return found;
}

DesktopRights DesktopUserOnDisplay(const DisplayEnv& display, const BusSource& bus) {
  auto session = DesktopSessionOnDisplay(display, "not acting for", bus);
  if (!session) return std::unexpected(session.error());
  if (!*session) return std::nullopt;
  return std::move((*session)->user);
}

}  // namespace rc::commonutils::desktop_user
