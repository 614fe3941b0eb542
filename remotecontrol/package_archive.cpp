// The package archive: its entries become files of a folder, each created new, confined to the
// folder, without links or special files and without setuid, setgid or sticky bits.

#include "remotecontrol/package_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <utility>
#include <vector>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/package_entries.hpp"

namespace rc::agent {

namespace {

namespace fs = std::filesystem;

constexpr const char* kZipTag = "RemoteControlAgent::ReadZip::";

using commonutils::files::ErrnoText;

// The entry's path below `folder`; empty when the name is refused (`why` says why).
fs::path Confined(const fs::path& folder, const std::string& name, std::string& why) {
  if (name.empty()) {
    why = "empty name";
    return {};
  }
  if (name.front() == '/') {
    why = "absolute name " + name;
    return {};
  }
  const fs::path relative = fs::path(name).lexically_normal();
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    why = "name outside the folder " + name;
    return {};
  }
  return folder / relative;
}

// What the extraction may still write and make, and what ends it early.
struct Budget {
  const ExtractLimits& limits;
  std::uint64_t bytesLeft = limits.maxBytes;
  std::size_t foldersLeft = limits.maxFolders;
  // Set when the whole extraction must end: a bound was passed or it was stopped.
  bool ended = false;
  std::string End(std::string why) {
    ended = true;
    return why;
  }
  bool Stopped() const { return limits.stop.stop_requested(); }
};

// Makes each missing folder of `relative` below `root` (0700), each charged to the budget;
// folders are only ever made here.
std::string MakeFolders(const fs::path& root, const fs::path& relative, Budget& budget) {
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
      return ErrnoText("mkdir " + at.string());
    }
    if (errno != ENOENT) return ErrnoText("mkdir " + at.string());
    if (budget.foldersLeft == 0) {
      return budget.End("package makes more than " + std::to_string(budget.limits.maxFolders) + " folders");
    }
    if (::mkdir(at.c_str(), 0700) != 0) return ErrnoText("mkdir " + at.string());
    --budget.foldersLeft;
  }
  return "";
}

// The elements of a normalised relative name ("a/b/" has two).
std::size_t Depth(const fs::path& relative) {
  std::size_t n = 0;
  for (const auto& part : relative) n += part.empty() ? 0 : 1;
  return n;
}

// One entry: a folder, or a regular file created new with the entry's permission bits
// (setuid, setgid and sticky bits dropped). Links and special files are refused.
std::string unzip(zip_t* archive, zip_uint64_t index, const fs::path& folder, Budget& budget) {
  if (budget.Stopped()) return budget.End("extraction stopped");
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (!raw) return "entry without a name";
  const std::string name = raw;
  std::string why;
  const fs::path target = Confined(folder, name, why);
  if (target.empty()) return why;

  mode_t mode = 0644;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    const mode_t unixMode = static_cast<mode_t>(attributes >> 16);
    const mode_t type = unixMode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return "not a regular file " + name;
    if ((unixMode & 0777) != 0) mode = unixMode & 0777;
  }
  const fs::path relative = target.lexically_relative(folder);
  if (Depth(relative) > budget.limits.maxDepth) {
    return budget.End("package entry deeper than " + std::to_string(budget.limits.maxDepth) + " levels: " + name);
  }
  if (name.back() == '/') return MakeFolders(folder, relative, budget);
  // The size the entry announces is checked first; the bytes that really come out count below.
  zip_stat_t announced;
  zip_stat_init(&announced);
  if (zip_stat_index(archive, index, 0, &announced) == 0 && (announced.valid & ZIP_STAT_SIZE) &&
      announced.size > budget.bytesLeft) {
    return budget.End("package unpacks past its bound at " + name);
  }
  if (relative.has_parent_path()) {
    if (auto err = MakeFolders(folder, relative.parent_path(), budget); !err.empty()) return err;
  }

  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoText("create " + name);
  zip_file_t* data = zip_fopen_index(archive, index, 0);
  if (!data) {
    ::close(fd);
    return "open entry " + name + ": " + zip_strerror(archive);
  }
  std::string err;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (budget.Stopped()) {
      err = budget.End("extraction stopped");
      break;
    }
    const zip_int64_t n = zip_fread(data, buffer.data(), buffer.size());
    if (n < 0) {
      err = "read entry " + name + ": " + zip_file_strerror(data);
      break;
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > budget.bytesLeft) {
      err = budget.End("package unpacks past its bound at " + name);
      break;
    }
    budget.bytesLeft -= static_cast<std::uint64_t>(n);
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = ErrnoText("write " + name);
        break;
      }
      done += w;
    }
    if (!err.empty()) break;
  }
  zip_fclose(data);
  // The mode is set after the data, exactly, whatever the umask.
  if (err.empty() && ::fchmod(fd, mode) != 0) err = ErrnoText("chmod " + name);
  if (::close(fd) != 0 && err.empty()) err = ErrnoText("close " + name);
  return err;
}

}  // namespace

ExtractResult ReadZip(const std::string& archivePath, const std::string& folder, const ExtractLimits& limits) {
  ExtractResult result;
  const auto refuse = [&](std::string why) {
    logger::Println(kZipTag, std::string("err in unzipping file"), why);
    result.error = std::move(why);
    return result;
  };
  const std::string tooMany = "package holds more than " + std::to_string(limits.maxEntries) + " entries";
  // The count comes from the archive's end and directories, before the library reads (and holds)
  // a directory.
  const auto listed = ListedEntries(archivePath, limits.maxEntries);
  if (!listed) return refuse(listed.error());
  if (*listed > limits.maxEntries) return refuse(tooMany);
  int code = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return refuse(std::move(why));
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.maxEntries) {
    zip_discard(archive);
    return refuse(count < 0 ? std::string("no list of entries") : tooMany);
  }
  Budget budget{limits};
  for (zip_int64_t i = 0; i < count && !budget.ended; ++i) {
    if (auto err = unzip(archive, static_cast<zip_uint64_t>(i), folder, budget); !err.empty()) {
      logger::Println(kZipTag, std::string("err in unzipping file"), err);
      ++result.failed;
      // A bound or a stop ends the whole extraction, and refuses the package.
      if (budget.ended) result.error = err;
    } else {
      ++result.written;
    }
  }
  zip_discard(archive);
  return result;
}

}  // namespace rc::agent
