#pragma once
// What a program the agent starts for the desktop user (a page opener, a desktop tool) is given.
// An agent that runs as root starts it as that user (DesktopUser) with what a program of the
// user's own session has: the user's names, home and shell, the user's own runtime folder and
// session bus, the agent's search path and locale and nothing else of the agent's environment,
// the display, and an X authority that admits it to the display and that the user can read: the
// session's own file where one is found, else the display's entry alone, copied into a private
// folder of the user's for as long as the program may need it. The X server's own authority file
// is given only when it is the user's: one of root's never goes to another user.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/commonutils/display_env.hpp"
#include "internal/commonutils/login_manager.hpp"
#include "internal/commonutils/user_identity.hpp"
#include "internal/commonutils/user_private_folder.hpp"

namespace rc::commonutils {

struct DesktopProgram {
  // None: the agent's own user, whose environment the program inherits with `env` added.
  std::optional<UserIdentity> user;
  // As `user`: the program's whole environment.
  std::vector<std::string> env;
  // Private folders of the user's with files the program is handed; removed after it ended.
  std::vector<UserPrivateFolder> files;

  // Removes the handed files at once: the program never started.
  void RemoveFiles() {
    for (auto& folder : files) folder.Remove();
  }
};

// The program's user, environment and authority for `display`; why not when this process is root
// and there is no desktop user.
std::expected<DesktopProgram, std::string> PrepareDesktopProgram(const DisplayEnv& display,
                                                                 const BusSource& bus = SharedSystemBus);

// The user's own runtime folder ("/run/user/<uid>") when it is there, is a folder and belongs to
// the user.
std::optional<std::string> UserRuntimeFolder(const UserIdentity& user);

// The environment of a program of `user`'s session on `display` with the authority file
// `xauthority` (none when empty).
std::vector<std::string> DesktopUserEnv(const UserIdentity& user, const std::string& display,
                                        const std::string& xauthority);

// The start of the name of the private folder a copy of the display's authority is made in.
inline constexpr const char* kXauthorityCopyPrefix = "quvotandor-xauth.";

// An authority file `user` can read that admits to `display`: `path` (empty when the display
// takes no cookie of the agent's), and the private folder of the copy when one had to be made.
struct UserXauthority {
  std::string path;
  std::optional<UserPrivateFolder> copy;
};
std::expected<UserXauthority, std::string> XauthorityForUser(const UserIdentity& user, const DisplayEnv& display);

// The authority files that programs of `uid` on `display` are using (their XAUTHORITY), as
// their environments name them, each once.
std::vector<std::string> SessionXauthorityFiles(uid_t uid, const std::string& display);

}  // namespace rc::commonutils
