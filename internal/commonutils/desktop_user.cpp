/*
 * Finds the user that desktop programs run as: none when not root, else the user of the active
 * login session, with the reason on failure.
 */
#include "internal/commonutils/desktop_user.hpp"

#include <unistd.h>

namespace rc::commonutils {

std::expected<std::optional<UserIdentity>, std::string> DesktopUser(const BusSource& bus) {
  if (::geteuid() != 0) return std::nullopt;
  const auto uid = ActiveSessionUid(bus);
  if (!uid) return std::unexpected("no user of an active login session: " + uid.error());
  auto user = LookUpUser(*uid);
  if (!user) return std::unexpected(user.error());
  return *user;
}

}  // namespace rc::commonutils
