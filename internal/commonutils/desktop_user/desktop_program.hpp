#pragma once
// What a program the agent starts for the desktop user (a page opener, a desktop tool) is given.
// An agent that runs as root starts it as that user (DesktopUser) with what a program of the
// user's own session has: the user's names, home and shell, the user's own runtime folder and
// session bus, the agent's search path and locale and nothing else of the agent's environment,
// the display, and an X authority that admits it to the display and that the user can read: the
// session's own file where one is found, else the display's entry alone, copied into a private
// folder of the user's for as long as the program may need it. The X server's own authority file
// is given only when it is the user's: one of root's never goes to another user. Nothing is
// started for a user whose session is not on the display.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/login/login_manager.hpp"
#include "internal/commonutils/user/user_identity.hpp"
#include "internal/commonutils/user/user_private_folder.hpp"

namespace rc::commonutils::desktop_user {

struct DesktopProgram {
  // None: the agent's own user, whose environment the program inherits with `env` added.
  std::optional<user::UserIdentity> user;
  // As `user`: the program's whole environment.
  std::vector<std::string> env;
  // Private folders of the user's with files the program is handed; removed after it ended.
  std::vector<user::UserPrivateFolder> files;

  // Removes the handed files at once: the program never started.
  void RemoveFiles() {
    for (auto& folder : files) folder.Remove();
  }
};

// The program's user, environment and authority for `display`; why not when this process is root
// and there is no desktop user, or that user's session is not on `display`: the login manager
// names another display for it, or names none and the user holds the display's cookie in no
// authority of its own.
std::expected<DesktopProgram, std::string> PrepareDesktopProgram(const display::DisplayEnv& display,
                                                                 const login::BusSource& bus = login::SharedSystemBus);

// The user's own runtime folder ("/run/user/<uid>") when it is there, is a folder and belongs to
// the user.
std::optional<std::string> UserRuntimeFolder(const user::UserIdentity& user);

// The environment of a program of `user`'s session on `display` with the authority file
// `xauthority` (none when empty).
std::vector<std::string> DesktopUserEnv(const user::UserIdentity& user, const std::string& display,
                                        const std::string& xauthority);

// The start of the name of the private folder a copy of the display's authority is made in.
inline constexpr const char* kXauthorityCopyPrefix = "quvotandor-xauth.";

// An authority file `user` can read that admits to `display`: `path` (empty when the display
// takes no cookie of the agent's), and the private folder of the copy when one had to be made.
// The display's own file is read with the rights of its X server's owner when that is not root;
// the user's candidates with the user's, a copy the agent made earlier never among them. Without
// `copy` none is made: `path` is then empty also when the user holds the display's cookie in no
// authority of its own.
struct UserXauthority {
  std::string path;
  std::optional<user::UserPrivateFolder> copy;
};
std::expected<UserXauthority, std::string> XauthorityForUser(const user::UserIdentity& user, const display::DisplayEnv& display,
                                                             bool copy = true);

// The authority files that programs of `uid` on `display` are using (their XAUTHORITY), as
// their environments name them, each once.
std::vector<std::string> SessionXauthorityFiles(uid_t uid, const std::string& display);

}  // namespace rc::commonutils::desktop_user
