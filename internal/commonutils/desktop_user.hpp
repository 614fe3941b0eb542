#pragma once
// Who the programs the agent opens for the local user (pages, desktop tools) run as.

#include <expected>
#include <optional>
#include <string>

#include "internal/commonutils/login_manager.hpp"
#include "internal/commonutils/user_identity.hpp"

namespace rc::commonutils {

// None when this process does not run as root: its programs run as its own user, as it does.
// As root, the user of the active login session of seat0, so that nothing the local user is given
// runs as root; why not when there is no such session or its user is not in the user database.
std::expected<std::optional<UserIdentity>, std::string> DesktopUser(const BusSource& bus = SharedSystemBus);

}  // namespace rc::commonutils
