#pragma once
// Writing a whole buffer to a descriptor, across short writes and interruptions.

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace rc::commonutils::files {

// False, with errno set, when a write failed; what came before it stays written.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace rc::commonutils::files
