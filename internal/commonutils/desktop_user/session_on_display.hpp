#pragma once
// Whether the desktop user's session is on the display the agent serves: the one rule by which
// programs are started for that user (PrepareDesktopProgram) and anything is done with that user's
// rights (DesktopUserOnDisplay). Right after a switch of users the login manager may already name
// another user active while the agent still serves the display of the one before.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/commonutils/desktop_user/desktop_program.hpp"
#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/login/login_manager.hpp"
#include "internal/commonutils/user/user_identity.hpp"

namespace rc::commonutils::desktop_user {

// True when the X display names `a` and `b` name one display: one number, on one host, the local
// host however it is written ("", "unix", "localhost"); the screen is not compared.
bool SameDisplay(const std::string& a, const std::string& b);

// The desktop user's session, on the display served.
struct SessionOnDisplay {
  user::UserIdentity user;
  // The X display the session names; "" when it names none.
  std::string display;
  // When the session names no display: the user's own authority that holds the display's cookie,
  // which shows that the display is the user's (nothing is copied for it).
  std::optional<UserXauthority> authority;
};

// None when this process does not run as root. Otherwise the session of the desktop user when it is
// on `display`: the login manager names that display for it, or names none and the user holds the
// display's cookie in an authority of its own. Why not: no desktop user (as DesktopUserSession), or
// "<refusal> the desktop user <name>: " and the session's display and `display`.
std::expected<std::optional<SessionOnDisplay>, std::string> DesktopSessionOnDisplay(const display::DisplayEnv& display,
                                                                                    std::string_view refusal,
                                                                                    const login::BusSource& bus);

}  // namespace rc::commonutils::desktop_user
