#pragma once
// At start, the folders of handed files (forwarding pages, copies of the display's authority) that
// an earlier run of the agent left and whose time has passed: their remover never ran or was ended
// with the agent (a service stop ends every process of the service). They are removed with their
// user's rights, through descriptors, never following a link.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/commonutils/user/user_identity.hpp"

namespace rc::desktop {

struct HandedFilesTimes {
  std::chrono::milliseconds pageReadTime;  // a page goes this long after it was made...
  std::chrono::milliseconds keep;          // ... and this long again; a copy of an authority this long
                                           // after no process of the user names it any more
};

// Removes, with the rights of `user` (none: this process's own user), the folders of `user`'s own
// in `places` named as the agent names those of handed files, whose time has passed: a page's when
// `pageReadTime` and `keep` have passed since it was made; a copy's once no process of the user
// names it in XAUTHORITY and `keep` has passed since it was made. A folder whose remover still
// runs is left to it. How many were removed.
std::size_t RemoveLeftHandedFiles(const std::optional<commonutils::user::UserIdentity>& user,
                                  const std::vector<std::string>& places, HandedFilesTimes times);

// The same for the desktop's user (see commonutils::desktop_user::DesktopUser) in that user's home and runtime
// folder and in `pageFallback`, where pages go when the home cannot take them; nothing when an
// agent running as root has no desktop user.
void RemoveDesktopUsersLeftHandedFiles(const std::string& pageFallback, HandedFilesTimes times);

}  // namespace rc::desktop
