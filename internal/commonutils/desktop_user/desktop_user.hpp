#pragma once
// Who the programs the agent opens for the local user (pages, desktop tools) run as, and whose
// file rights the files the desktop side names are touched with.

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/login/login_manager.hpp"
#include "internal/commonutils/user/user_identity.hpp"

namespace rc::commonutils::desktop_user {

// What DesktopUser answers: the user to act for (none: this process's own user), or why there is
// none an agent running as root may act for.
using DesktopRights = std::expected<std::optional<user::UserIdentity>, std::string>;

// None when this process does not run as root: its programs run as its own user, as it does.
// As root, the user of the active login session of seat0, so that nothing the local user is given
// runs as root; why not when there is no such session or its user is not in the user database.
DesktopRights DesktopUser(const login::BusSource& bus = login::SharedSystemBus);

// The same with the X display that user's session names ("" when it names none), both of the one
// session.
struct DesktopSession {
  user::UserIdentity user;
  std::string display;
};
std::expected<std::optional<DesktopSession>, std::string> DesktopUserSession(
    const login::BusSource& bus = login::SharedSystemBus);

// The user to act for on `display`, the display the agent serves (by default the process's own):
// as DesktopUser, but only while that user's session is on `display`, by the rule programs are
// started by (see PrepareDesktopProgram). Else why not, naming the user, the session's display and
// `display`: right after a switch of users the login manager names the next user while the display
// served is still the last one's, and what is chosen there must not be read or written with the
// next one's rights.
DesktopRights DesktopUserOnDisplay(const display::DisplayEnv& display = display::ProcessDisplayEnv().Get(),
                                   const login::BusSource& bus = login::SharedSystemBus);

// A path the desktop side names, opened (with `flags`) or looked up (links followed) with the file
// rights of `user` on this thread alone, given back before these return: exactly what that user
// could open or see. Why not when it could not, when `user` holds why there is no user, or when
// the rights could not be taken; nothing is then done with this process's own rights.
std::expected<files::UniqueFd, std::string> OpenAsUser(const DesktopRights& user, const std::string& path, int flags);
std::expected<struct stat, std::string> StatAsUser(const DesktopRights& user, const std::string& path);

}  // namespace rc::commonutils::desktop_user
