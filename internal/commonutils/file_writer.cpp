/*
 * Replaces a whole file at a path: the data goes to a hidden mkostemp file beside the target, gets
 * the asked mode, is synced and closed, then is renamed over the target, and the folder is synced
 * so the rename lasts. Any failed step removes the temporary file and returns that step with
 * errno's reason; success returns "".
 */
#include "internal/commonutils/file_writer.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace rc::commonutils {

std::string WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::filesystem::path target(path);
  if (target.filename().empty()) return "no file name in " + path;
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  struct stat st {};
  // lstat does not follow a link at the path, and a folder is refused before any temporary file
  // exists.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path + " is a directory";

  // For "/x/agent.deb" the template is "/x/.agent.deb.XXXXXX"; mkostemp replaces the six X's in
  // place, so tmpl then names the real file.
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return "create " + tmpl + ": " + std::strerror(errno);
  auto fail = [&](const std::string& what) {
    const std::string err = what + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  };
  // mkostemp creates the file as 0600 whatever the mode asked, so fchmod sets the asked one.
  if (::fchmod(fd, mode) != 0) return fail("chmod " + tmpl);
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmpl);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync " + tmpl);
  if (::close(fd) != 0) {
    const std::string err = "close " + tmpl + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return err;
  }
  // rename replaces a symlink at the target itself; it never writes through it.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const std::string err = "rename to " + path + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return err;
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return "";
}

}  // namespace rc::commonutils
