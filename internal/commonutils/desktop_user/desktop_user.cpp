/*
 * Finds the desktop user for a root agent and opens or stats files with that user's rights.
 * DesktopUser and DesktopUserSession give none when not root, else look up the active session's
 * uid. OpenAsUser and StatAsUser take a DesktopRights value, pass its error on and hold the user's
 * rights only for one call.
 */
#include "internal/commonutils/desktop_user/desktop_user.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/user/user_rights.hpp"

namespace rc::commonutils::desktop_user {

using files::ErrnoText;
using files::UniqueFd;
using login::ActiveSeatSession;
using login::ActiveSessionUid;
using login::BusSource;
using user::LookUpUser;
using user::ScopedUserRights;

DesktopRights DesktopUser(const BusSource& bus) {
  if (::geteuid() != 0) return std::nullopt;
  const auto uid = ActiveSessionUid(bus);
  if (!uid) return std::unexpected("no user of an active login session: " + uid.error());
  auto user = LookUpUser(*uid);
  if (!user) return std::unexpected(user.error());
  return *user;
}

std::expected<std::optional<DesktopSession>, std::string> DesktopUserSession(const BusSource& bus) {
  if (::geteuid() != 0) return std::nullopt;
  const auto session = ActiveSeatSession(bus);
  if (!session) return std::unexpected("no user of an active login session: " + session.error());
  auto user = LookUpUser(session->uid);
  if (!user) return std::unexpected(user.error());
  // Keeps the display the login manager names for the session next to the user.
  return DesktopSession{std::move(*user), session->display};
}

std::expected<UniqueFd, std::string> OpenAsUser(const DesktopRights& user, const std::string& path, int flags) {
  if (!user) return std::unexpected(user.error());
  // The rights hold until `rights` leaves scope, so the open below runs as the user; a failed
  // switch returns before the path is touched.
  const ScopedUserRights rights(*user);
  if (!rights) return std::unexpected(rights.error());
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(ErrnoText());
  return fd;
}

std::expected<struct stat, std::string> StatAsUser(const DesktopRights& user, const std::string& path) {
  if (!user) return std::unexpected(user.error());
  const ScopedUserRights rights(*user);
  if (!rights) return std::unexpected(rights.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoText());
  return st;
}

}  // namespace rc::commonutils::desktop_user
