// The entries a package archive lists, counted from its end records and directories before the
// ZIP library reads (and holds) a directory.

#include "remotecontrol/package_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/files/unique_fd.hpp"

namespace rc::agent {

namespace {

// Little-endian fields of the archive's records.
std::uint64_t Field(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

bool ReadAt(int fd, unsigned char* into, std::size_t n, std::uint64_t offset) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = ::pread(fd, into + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

constexpr unsigned char kEndSignature[] = {'P', 'K', 5, 6};
constexpr unsigned char kLocatorSignature[] = {'P', 'K', 6, 7};
constexpr unsigned char kZip64EndSignature[] = {'P', 'K', 6, 6};
constexpr unsigned char kCentralSignature[] = {'P', 'K', 1, 2};
constexpr std::size_t kEndLength = 22, kLocatorLength = 20, kZip64EndLength = 56, kCentralLength = 46;
// How far from the archive's end the library looks for end records: the longest comment, the
// end record and a locator before it.
constexpr std::uint64_t kEndSearch = 0xffff + kEndLength + kLocatorLength;

// What one end record tells the library: how many entries, and where its directory lies.
struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Bytes of the archive read front to back through one window, so that a directory of small
// headers costs a read per window, not one per header.
class ArchiveWindow {
 public:
  ArchiveWindow(int fd, std::uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {}
  std::uint64_t size() const { return fileSize_; }
  // The `n` bytes at `offset` (n at most the window), or null when the archive ends first.
  const unsigned char* At(std::uint64_t offset, std::size_t n) {
    if (offset >= start_ && offset - start_ + n <= filled_) return buffer_.data() + (offset - start_);
    if (offset > fileSize_ || fileSize_ - offset < n) return nullptr;
    filled_ = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), fileSize_ - offset));
    start_ = offset;
    if (!ReadAt(fd_, buffer_.data(), filled_, offset)) {
      filled_ = 0;
      return nullptr;
    }
    return buffer_.data();
  }

 private:
  int fd_;
  std::uint64_t fileSize_;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(64 * 1024);
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// The central headers of `dir`, counted one by one up to `most` + 1. Fails when a header is not
// one or does not end inside the directory and the archive.
std::expected<std::uint64_t, std::string> CountHeaders(ArchiveWindow& archive, const Directory& dir,
                                                       std::uint64_t most) {
  if (dir.offset > archive.size() || dir.size > archive.size() - dir.offset) {
    return std::unexpected(std::string("package directory past the archive's end"));
  }
  const std::uint64_t end = dir.offset + dir.size;
  std::uint64_t counted = 0;
  for (std::uint64_t at = dir.offset; at < end && counted <= most; ++counted) {
    const auto broken = [&](const char* why) {
      return std::unexpected("package directory broken at entry " + std::to_string(counted) + ": " + why);
    };
    if (end - at < kCentralLength) return broken("header past the directory's end");
    const unsigned char* header = archive.At(at, kCentralLength);
    if (!header) return broken("cannot read the header");
    if (std::memcmp(header, kCentralSignature, 4) != 0) return broken("no central header");
    // The name, extra field and comment follow the fixed part.
    const std::uint64_t length = kCentralLength + Field(header + 28, 2) + Field(header + 30, 2) + Field(header + 32, 2);
    if (end - at < length) return broken("header past the directory's end");
    at += length;
  }
  return counted;
}

}  // namespace

std::expected<std::uint64_t, std::string> ListedEntries(const std::string& archivePath, std::uint64_t most) {
  const commonutils::files::UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::unexpected(commonutils::files::ErrnoText("open " + archivePath));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t tailStart = size - std::min(size, kEndSearch);
  std::vector<unsigned char> tail(size - tailStart);
  if (!ReadAt(fd.get(), tail.data(), tail.size(), tailStart)) {
    return std::unexpected(std::string("cannot read the archive's end"));
  }
  ArchiveWindow archive(fd.get(), size);
  std::uint64_t listed = 0;
  for (std::size_t at = 0; at + kEndLength <= tail.size(); ++at) {
    const unsigned char* end = tail.data() + at;
    if (std::memcmp(end, kEndSignature, 4) != 0) continue;
    Directory dir;
    if (at < kLocatorLength || std::memcmp(end - kLocatorLength, kLocatorSignature, 4) != 0) {
      // This disk's count and the whole count.
      dir = {std::max(Field(end + 8, 2), Field(end + 10, 2)), Field(end + 16, 4), Field(end + 12, 4)};
    } else {
      unsigned char zip64[kZip64EndLength];
      if (!ReadAt(fd.get(), zip64, sizeof zip64, Field(end - kLocatorLength + 8, 8)) ||
          std::memcmp(zip64, kZip64EndSignature, 4) != 0) {
        continue;
      }
      dir = {std::max(Field(zip64 + 24, 8), Field(zip64 + 32, 8)), Field(zip64 + 48, 8), Field(zip64 + 40, 8)};
    }
    if (dir.entries > most) return dir.entries;
    std::uint64_t entries = dir.entries;
    if (dir.size / kCentralLength > dir.entries) {
      const auto counted = CountHeaders(archive, dir, most);
      // The record whose comment ends the file is the archive's own: its directory must count.
      // Another one may be that of an archive stored whole inside this one, its directory placed
      // as in that archive: the library takes nothing from a directory that does not read, and
      // neither does this count.
      const bool endsTheFile = at + kEndLength + Field(end + 20, 2) == tail.size();
      if (!counted && endsTheFile) return counted;
      entries = counted.value_or(0);
    }
    listed = std::max(listed, entries);
  }
  return listed;
}

}  // namespace rc::agent
