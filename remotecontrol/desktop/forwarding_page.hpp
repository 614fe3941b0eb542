#pragma once
// A page whose address holds secrets (the role change's session key and AuthKey), handed to the
// desktop's opener without that address in any program's arguments or environment, which every
// local user can read (/proc/<pid>/cmdline): the opener gets the path of a small page that sends
// the browser on to the address. The page (0600) lies in a private folder (0700), not hidden, in
// the home of the user the opener runs as, both that user's: a browser confined to the user's
// home, with a /tmp of its own, can read it, and no other user can.

#include <expected>
#include <optional>
#include <string>

#include "internal/commonutils/user/user_identity.hpp"
#include "internal/commonutils/user/user_private_folder.hpp"

namespace rc::desktop {

// The start of the name of a page's folder.
inline constexpr const char* kPageFolderPrefix = "quvotandor-page.";

struct ForwardingPage {
  commonutils::user::UserPrivateFolder folder;
  std::string path;  // the page's file, which the opener is given
};

// Writes the page for `address` into a new private folder of `user` (none: this process's own) in
// that user's home, or in `fallback` (a folder every user may make entries in, as /tmp) when the
// home cannot take it.
std::expected<ForwardingPage, std::string> MakeForwardingPage(const std::optional<commonutils::user::UserIdentity>& user,
                                                             const std::string& address, const std::string& fallback);

// The page's text: a refresh and a script that replace it with `address`, and a link to it for a
// browser that does neither. `address` is escaped for each place it goes.
std::string ForwardingPageText(const std::string& address);

}  // namespace rc::desktop
