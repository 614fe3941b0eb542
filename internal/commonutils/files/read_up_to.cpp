/*
 * Reads 16 KiB chunks until at least limit bytes, end of file, or an error other than EINTR; a
 * chunk is kept whole, so limit 1 may return up to 16384 bytes.
 */
#include "internal/commonutils/files/read_up_to.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/commonutils/files/unique_fd.hpp"

namespace rc::commonutils::files {

std::string ReadUpTo(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string bytes;
  char chunk[16 * 1024];
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace rc::commonutils::files
