#pragma once
// A file read as a stream, like std::ifstream, but through a close-on-exec descriptor: the
// standard stream opens its file without the flag, and a program started on another thread
// meanwhile would inherit it.

#include <fcntl.h>

#include <ext/stdio_filebuf.h>

#include <filesystem>
#include <istream>
#include <optional>

namespace rc::commonutils::files {

class InFile : public std::istream {
 public:
  // Failed (and errno set by the open) when the file cannot be opened.
  explicit InFile(const std::filesystem::path& path) : std::istream(nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      setstate(std::ios::failbit);
      return;
    }
    buffer_.emplace(fd, std::ios::in | std::ios::binary);  // closes the descriptor with it
    rdbuf(&*buffer_);
  }
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;

 private:
  std::optional<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

}  // namespace rc::commonutils::files
