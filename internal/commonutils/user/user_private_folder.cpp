#include "internal/commonutils/user/user_private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/files/random_name.hpp"
#include "internal/commonutils/files/write_all.hpp"
#include "internal/commonutils/user/user_rights.hpp"

namespace rc::commonutils::user {

using files::ErrnoText;
using files::RandomChars;
using files::UniqueFd;
using files::WriteAll;

namespace {

// Folder names tried before giving up: each is new and random, so a clash means someone else
// keeps making them.
constexpr int kNameAttempts = 16;

// Empty when the folder `st` may hold the user's private folder: the user's own, or root's with
// the sticky bit (as /tmp is), where no other user can take away or replace what the user made.
std::string Unsuitable(const struct stat& st, uid_t user) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid == user) return "";
  if (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return "";
  return "not a folder of the user's";
}

}  // namespace

std::expected<UserPrivateFolder, std::string> UserPrivateFolder::Create(const User& user, const std::string& parent,
                                                                        std::string_view prefix) {
  ScopedUserRights rights(user);
  if (!rights) return std::unexpected(rights.error());
  UserPrivateFolder made;
  made.user_ = user;
  made.parent_ = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!made.parent_ || ::fstat(made.parent_.get(), &st) != 0) return std::unexpected(ErrnoText(parent));
  if (auto why = Unsuitable(st, user ? user->uid : ::geteuid()); !why.empty()) return std::unexpected(parent + ": " + why);
  for (int attempt = 0; attempt < kNameAttempts && made.name_.empty(); ++attempt) {
    const std::string name = std::string(prefix) + RandomChars(24, "0123456789abcdef");
    if (::mkdirat(made.parent_.get(), name.c_str(), 0700) == 0) made.name_ = name;
    else if (errno != EEXIST) return std::unexpected(ErrnoText(parent));
  }
  if (made.name_.empty()) return std::unexpected(parent + ": no new folder name left");
  made.path_ = parent + (parent.ends_with('/') ? "" : "/") + made.name_;
  made.folder_ =
      UniqueFd(::openat(made.parent_.get(), made.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The mode asked for may have lost bits to the umask, never gained any: it is set whole.
  if (!made.folder_ || ::fchmod(made.folder_.get(), 0700) != 0) {
    const std::string error = ErrnoText(made.path_);
    made.Remove();
    return std::unexpected(error);
  }
  return made;
}

std::expected<std::string, std::string> UserPrivateFolder::Add(const std::string& name, std::string_view content) {
  const std::string path = path_ + "/" + name;
  ScopedUserRights rights(user_);
  if (!rights) return std::unexpected(rights.error());
  if (!folder_) return std::unexpected(path + ": the folder is gone");
  UniqueFd file(::openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(ErrnoText(path));
  files_.push_back(name);
  if (::fchmod(file.get(), 0600) != 0 || !WriteAll(file.get(), content)) return std::unexpected(ErrnoText(path));
  return path;
}

void UserPrivateFolder::Remove() {
  ScopedUserRights rights(user_);
  if (folder_) {
    for (const auto& file : files_) ::unlinkat(folder_.get(), file.c_str(), 0);
  }
  // A folder no longer there, or something else by its name, stays as it is.
  if (parent_ && !name_.empty()) ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
  files_.clear();
  name_.clear();
  folder_.reset();
  parent_.reset();
}

}  // namespace rc::commonutils::user
