#include "internal/commonutils/files/safe_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "internal/commonutils/files/errno_text.hpp"

namespace rc::commonutils::files {

namespace {

// Empty when the folder's entries can be changed by root and this process's user only; else why
// not. A root-owned sticky folder lets others add entries but not replace those of others.
std::string Untrusted(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  if (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return "";
  return "writable by other users";
}

std::expected<UniqueFd, std::string> Checked(UniqueFd fd, const std::string& reached) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ErrnoText(reached));
  if (auto why = Untrusted(st); !why.empty()) return std::unexpected(reached + ": " + why);
  return fd;
}

}  // namespace

std::expected<UniqueFd, std::string> OpenTrustedFolder(const std::string& path) {
  if (path.empty()) return std::unexpected(std::string("no folder given"));
  std::string full = path;
  if (path.front() != '/') {
    // The kernel's name of the current folder holds no link.
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return std::unexpected(ErrnoText("current folder"));
    full = std::string(cwd) + "/" + path;
  }
  std::string reached = "/";
  auto dir = Checked(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), reached);
  if (!dir) return dir;
  std::string_view rest = full;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(path + ": \"..\" in the path");
    reached += (reached.back() == '/' ? "" : "/") + name;
    // Folders on the way are only passed through; the last one is read and written in.
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(dir->get(), name.c_str(), flags));
    if (!next) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(reached + ": a link");
      }
      errno = err;
      return std::unexpected(ErrnoText(reached));
    }
    dir = Checked(std::move(next), reached);
    if (!dir) return dir;
  }
  if (reached == "/") {
    // The path names "/" itself: open it for reading as any last folder is.
    return Checked(UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), reached);
  }
  return dir;
}

}  // namespace rc::commonutils::files
