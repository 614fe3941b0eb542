#pragma once
// A page whose address holds secrets (the role change's session key and AuthKey), handed to the
// desktop's opener without that address in any program's arguments or environment, which every
// local user can read (/proc/<pid>/cmdline): the opener gets the path of a small page that sends
// the browser on to the address. The page (0600) lies in a folder of its own (0700), both
// belonging to the user the opener runs as, so that no other user can read it.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/commonutils/unique_fd.hpp"
#include "internal/commonutils/user_identity.hpp"

namespace rc::agent {

class ForwardingPage {
 public:
  // None: this process's own user.
  using User = std::optional<commonutils::UserIdentity>;

  // Writes the page for `address` into a new folder made below `root` and gives both to `user`.
  static std::expected<ForwardingPage, std::string> Create(const std::string& root, const std::string& address,
                                                           const User& user);

  // The page's file, which the opener is given.
  const std::string& Path() const { return path_; }
  const std::string& Folder() const { return folder_; }

  // Removes the page and its folder now, through the descriptors held since they were made: a
  // link put in their place is never followed. Once done, nothing is left to remove.
  void Remove();

  // The program that removes the folder with the page `delay` from now, run as the page's user
  // (its own folder): the browser may read the page a while after its opener ended, and the agent
  // may have ended by then.
  std::vector<std::string> RemoverArgv(std::chrono::milliseconds delay) const;

 private:
  ForwardingPage() = default;

  commonutils::UniqueFd root_;
  commonutils::UniqueFd folderFd_;
  std::string folderName_;
  std::string folder_;
  std::string path_;
  bool fileMade_ = false;
};

// The page's text: a refresh and a script that replace it with `address`, and a link to it for a
// browser that does neither. `address` is escaped for each place it goes.
std::string ForwardingPageText(const std::string& address);

}  // namespace rc::agent
