// The unattended-access package: download into a private folder, extraction, installation.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <expected>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/commonutils/command_runner.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/power_service.hpp"

namespace rc::agent {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTag = "RemoteControlAgent::handleVKSSetup::";
constexpr const char* kZipTag = "RemoteControlAgent::ReadZip::";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes each missing folder of `relative` below `root` (0700); folders only ever made here.
std::string MakeFolders(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    struct stat st {};
    if (errno != EEXIST || ::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errno("mkdir " + at.string());
  }
  return "";
}

// The entry's path below `folder`, or why it is refused.
std::expected<fs::path, std::string> Confined(const fs::path& folder, const std::string& name) {
  if (name.empty()) return std::unexpected(std::string("empty name"));
  if (name.front() == '/') return std::unexpected("absolute name " + name);
  const fs::path relative = fs::path(name).lexically_normal();
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return std::unexpected("name outside the folder " + name);
  }
  return folder / relative;
}

// One entry: a folder, or a regular file created new with the entry's permission bits
// (setuid, setgid and sticky bits dropped). Links and special files are refused.
std::string unzip(zip_t* archive, zip_uint64_t index, const fs::path& folder) {
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (!raw) return "entry without a name";
  const std::string name = raw;
  auto target = Confined(folder, name);
  if (!target) return target.error();

  mode_t mode = 0644;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    const mode_t unixMode = static_cast<mode_t>(attributes >> 16);
    const mode_t type = unixMode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return "not a regular file " + name;
    if ((unixMode & 0777) != 0) mode = unixMode & 0777;
  }
  const fs::path relative = target->lexically_relative(folder);
  if (name.back() == '/') return MakeFolders(folder, relative);
  if (relative.has_parent_path()) {
    if (auto err = MakeFolders(folder, relative.parent_path()); !err.empty()) return err;
  }

  const int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("create " + name);
  zip_file_t* data = zip_fopen_index(archive, index, 0);
  if (!data) {
    ::close(fd);
    return "open entry " + name + ": " + zip_strerror(archive);
  }
  std::string err;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const zip_int64_t n = zip_fread(data, buffer.data(), buffer.size());
    if (n < 0) {
      err = "read entry " + name + ": " + zip_file_strerror(data);
      break;
    }
    if (n == 0) break;
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = Errno("write " + name);
        break;
      }
      done += w;
    }
    if (!err.empty()) break;
  }
  zip_fclose(data);
  // The mode is set after the data, exactly, whatever the umask.
  if (err.empty() && ::fchmod(fd, mode) != 0) err = Errno("chmod " + name);
  if (::close(fd) != 0 && err.empty()) err = Errno("close " + name);
  return err;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

struct PrivateFolder {
  fs::path path;
  ~PrivateFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

ExtractResult ReadZip(const std::string& archivePath, const std::string& folder) {
  ExtractResult result;
  int code = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    result.error = zip_error_strerror(&error);
    zip_error_fini(&error);
    logger::Println(kZipTag, std::string("err in unzipping file"), result.error);
    return result;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto err = unzip(archive, static_cast<zip_uint64_t>(i), folder); !err.empty()) {
      logger::Println(kZipTag, std::string("err in unzipping file"), err);
      ++result.failed;
    } else {
      ++result.written;
    }
  }
  zip_discard(archive);
  return result;
}

SetupOutcome RunUnattendedSetup(const std::string& requested, bool debianPackage, const SystemLocations& where,
                                const commonutils::Commonutilities& common) {
  const std::vector<std::string> shown =
      debianPackage ? std::vector<std::string>{where.dpkg, "-i", "QuvoTandor.deb"} : std::vector<std::string>{"./install.bin"};
  logger::Println("", Joined(shown));
  if (Exists(where.unattendedConfig)) {
    logger::Println(kTag, std::string("  system is already configured"));
    return SetupOutcome::AlreadyConfigured;
  }
  const std::string address = requested.starts_with("https://") ? requested : "https://" + requested;
  logger::Println("", address);

  // A folder of this run only, 0700: nobody else can plant or swap the package or its files.
  PrivateFolder folder;
  std::string name = (fs::path(where.setupWorkRoot) / "QuvoTandor-setup.XXXXXX").string();
  if (!::mkdtemp(name.data())) {
    logger::Println(kTag, std::string(" error installing package "), Errno("private folder"));
    return SetupOutcome::InstallFailed;
  }
  folder.path = name;
  const fs::path package = folder.path / (debianPackage ? "QuvoTandor.deb" : "QuvoTandor.zip");

  if (auto err = common.DownloadFile(package.string(), address); !err.empty()) {
    logger::Println(kTag, std::string("  error downloading application"));
    logger::PrintError(err);
    return SetupOutcome::DownloadFailed;
  }

  commonutils::RunOptions run;
  run.timeout = where.installLimit;
  run.merge_stderr = true;
  run.max_output = 64 * 1024;
  std::vector<std::string> argv;
  std::string refused;
  if (debianPackage) {
    argv = {where.dpkg, "-i", package.string()};
  } else {
    const fs::path files = folder.path / "files";
    const fs::path installer = files / "install.bin";
    struct stat st {};
    if (::mkdir(files.c_str(), 0700) != 0) {
      refused = Errno("mkdir");
    } else if (const ExtractResult extracted = ReadZip(package.string(), files.string()); !extracted.ok()) {
      // A partial extraction is never run.
      refused = extracted.error.empty() ? std::to_string(extracted.failed) + " archive entries refused or failed"
                                        : extracted.error;
    } else if (::lstat(installer.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::chmod(installer.c_str(), 0700) != 0) {
      refused = Errno("install.bin");
    } else {
      argv = {installer.string()};
      run.cwd = files.string();
    }
  }
  if (!refused.empty()) {
    logger::Println(kTag, std::string(" error installing package "), refused);
  } else {
    const commonutils::RunResult r = commonutils::RunProcess(argv, run);
    if (r.status != 0) logger::Println(kTag, std::string(" error installing package "), r.error, r.status);
  }
  if (Exists(where.unattendedConfig)) {
    logger::Println(kTag, std::string("vks  system is configured"));
    return SetupOutcome::Installed;
  }
  logger::Println(kTag, std::string("vks  system is  conf failed"));
  return SetupOutcome::InstallFailed;
}

}  // namespace rc::agent
