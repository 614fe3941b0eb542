#pragma once
// A folder of a user's own for files handed to one of that user's programs (a page to open, an X
// authority): made new (0700) with the user's rights inside a folder of the user's, so that it and
// its files (0600) belong to the user and no other user can enter it. It is removed through the
// descriptors held since it was made, with the user's rights: a link put in its place, or in place
// of a file in it, is never followed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/user/user_identity.hpp"

namespace rc::commonutils::user {

class UserPrivateFolder {
 public:
  // None: this process's own user, with its own rights.
  using User = std::optional<UserIdentity>;

  // A new folder named `prefix` and random characters in `parent`, which is opened with the user's
  // rights and must belong to the user (a link to it is taken as the user's own path to it).
  static std::expected<UserPrivateFolder, std::string> Create(const User& user, const std::string& parent,
                                                              std::string_view prefix);

  UserPrivateFolder(UserPrivateFolder&&) = default;
  UserPrivateFolder& operator=(UserPrivateFolder&&) = default;
  // Leaves the folder: Remove, or the user's own remover, takes it away.
  ~UserPrivateFolder() = default;

  // Writes the new file `name` (0600) with `content`; its path.
  std::expected<std::string, std::string> Add(const std::string& name, std::string_view content);

  const std::string& Path() const { return path_; }

  // Removes the files added and the folder now. Once done, nothing is left to remove.
  void Remove();

 private:
  UserPrivateFolder() = default;

  User user_;
  files::UniqueFd parent_;
  files::UniqueFd folder_;
  std::string name_;
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace rc::commonutils::user
