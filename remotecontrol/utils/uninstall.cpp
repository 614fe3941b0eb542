// Removing an installation tree except chosen files, and the installation's desktop entry, as its
// own user, through descriptors: no link is ever followed, at any depth, so nothing outside the
// tree can be reached.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::utils {

namespace {

using commonutils::files::UniqueFd;

constexpr const char* kUninstallTag = "Utils::DoSelectiveUninstall::";
// Folder levels below the root that the walk enters; each holds a descriptor while it is walked.
constexpr int kMaxDepth = 64;
// The installation's desktop entry, in these folders below the home.
constexpr const char* kDesktopEntryFolders[] = {".local", "share", "applications"};
constexpr const char* kDesktopEntry = "tandor.desktop";

// The names in the folder open at `dirFd`, in byte order; none when it cannot be read.
std::optional<std::vector<std::string>> Names(int dirFd) {
  // A descriptor of its own: the listing's position is not shared with `dirFd`.
  const int listing = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool failed = errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

class TreeRemover {
 public:
  // Removes the entry `name` of the folder open at `dirFd`, which lies `depth` levels below the
  // root: a folder with everything in it, anything else (a link too) as the entry itself.
  void RemoveEntry(int dirFd, const std::string& name, int depth) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(dirFd, name.c_str(), 0);
      return;
    }
    if (depth >= kMaxDepth) {
      tooDeep_ = true;
      return;
    }
    UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      // Replaced by a link or a file since it was looked at: the entry itself goes.
      if (errno == ELOOP || errno == ENOTDIR) ::unlinkat(dirFd, name.c_str(), 0);
      return;
    }
    if (auto names = Names(sub.get())) {
      for (const auto& inner : *names) RemoveEntry(sub.get(), inner, depth + 1);
    }
    sub.reset();
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  }

  bool TooDeep() const { return tooDeep_; }

 private:
  bool tooDeep_ = false;
};

// Empty when the folder open as `fd` belongs to one of `owners`; else why not.
std::string NotOwnedBy(int fd, std::span<const uid_t> owners) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return commonutils::files::ErrnoText();
  if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) return "owned by another user";
  return "";
}

}  // namespace

std::expected<void, std::string> RemoveDesktopEntry(const std::string& home, std::span<const uid_t> owners) {
  // The home as its path leads; below it nothing a link points to.
  UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? std::expected<void, std::string>() : std::unexpected(commonutils::files::ErrnoText(home));
  std::string reached = home;
  for (const char* name : kDesktopEntryFolders) {
    if (auto why = NotOwnedBy(dir.get(), owners); !why.empty()) return std::unexpected(reached + ": " + why);
    reached += std::string("/") + name;
    UniqueFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT) return {};
      const int error = errno;
      struct stat st {};
      if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(reached + ": a link");
      }
      errno = error;
      return std::unexpected(commonutils::files::ErrnoText(reached));
    }
    dir = std::move(next);
  }
  if (auto why = NotOwnedBy(dir.get(), owners); !why.empty()) return std::unexpected(reached + ": " + why);
  if (::unlinkat(dir.get(), kDesktopEntry, 0) != 0 && errno != ENOENT) {
    return std::unexpected(commonutils::files::ErrnoText(reached + "/" + kDesktopEntry));
  }
  return {};
}

void DoSelectiveUninstall(const std::string& root, const std::vector<std::string>& keep) {
  const UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno != ENOENT) logger::Println(kUninstallTag, std::string(" not removing "), root, commonutils::files::ErrnoText());
    return;
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    logger::Println(kUninstallTag, std::string(" not removing, not a folder of this user "), root);
    return;
  }
  const auto names = Names(dir.get());
  if (!names) return;
  TreeRemover remover;
  for (const auto& name : *names) {
    struct stat entry {};
    if (::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(entry.st_mode)) {
      std::cout << root << "/" << name << "\n";
    } else if (std::find(keep.begin(), keep.end(), name) != keep.end()) {
      continue;
    }
    remover.RemoveEntry(dir.get(), name, 0);
  }
  std::cout.flush();
  if (remover.TooDeep()) {
    logger::Println(kUninstallTag, std::string(" folders nested deeper than "), kMaxDepth, std::string(" levels left in "), root);
  }
}

}  // namespace rc::utils
