#include "internal/commonutils/files/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/files/random_name.hpp"
#include "internal/commonutils/files/safe_path.hpp"
#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/files/write_all.hpp"

namespace rc::commonutils::files {

namespace {

constexpr int kTemporaryNameTries = 32;

// A name of its own beside `name`, hidden, that nobody else is expected to use.
std::string TemporaryName(const std::string& name) { return "." + name + "." + RandomChars(8); }

// Splits `path` into its folder and file name; an empty name when there is none.
std::pair<std::filesystem::path, std::string> FolderAndName(const std::string& path) {
  const std::filesystem::path target(path);
  return {target.has_parent_path() ? target.parent_path() : ".", target.filename().string()};
}

}  // namespace

std::string WriteFileAtomicAt(int dirFd, const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "no file name in " + path.string();
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return path.string() + " is a directory";
  }

  std::string tmp;
  UniqueFd fd;
  for (int i = 0; i < kTemporaryNameTries && !fd; ++i) {
    tmp = TemporaryName(name);
    fd.reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) break;
  }
  const std::filesystem::path shownTmp = path.parent_path() / tmp;
  if (!fd) return ErrnoText("create " + shownTmp.string());
  auto fail = [&](const std::string& what) {
    std::string err = ErrnoText(what + " " + shownTmp.string());
    fd.reset();
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return err;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (!WriteAll(fd.get(), data)) return fail("write");
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::close(fd.release()) != 0) return fail("close");
  // rename replaces a symlink at the target itself; it never writes through it.
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    std::string err = ErrnoText("rename to " + path.string());
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return err;
  }
  ::fsync(dirFd);
  return "";
}

std::string WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const auto [folder, name] = FolderAndName(path);
  if (name.empty()) return "no file name in " + path;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder its user may write in but not list still takes the file; it is only not synced.
  if (!dir && errno == EACCES) dir.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return ErrnoText("open " + folder.string());
  return WriteFileAtomicAt(dir.get(), path, data, mode);
}

std::string WriteFileAtomicInTrustedFolders(const std::string& path, std::string_view data, mode_t mode) {
  const auto [folder, name] = FolderAndName(path);
  if (name.empty()) return "no file name in " + path;
  auto dir = OpenTrustedFolder(folder.string());
  if (!dir) return "refusing folder " + dir.error();
  return WriteFileAtomicAt(dir->get(), path, data, mode);
}

}  // namespace rc::commonutils::files
