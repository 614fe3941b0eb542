// Folder archives for sending: a walk that packs only regular files and folders, never follows a
// link and never opens a FIFO or device, streamed entry by entry into a Store archive. What the
// desktop side chose is looked up and opened with the desktop user's file rights, so that an
// agent running as root packs only what that user could read; the archive is the agent's own.

#include "remotecontrol/folder_zip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <vector>

#include <minizip/zip.h>
#include <zlib.h>

#include "internal/commonutils/desktop_user/desktop_user.hpp"
#include "internal/commonutils/files/base_name.hpp"
#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/user/session_paths.hpp"
#include "internal/commonutils/user/user_rights.hpp"
#include "internal/logger/logger.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/pkg/filetransfer/filetransfer.hpp"
#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

namespace {

using commonutils::desktop_user::DesktopRights;
using commonutils::files::ErrnoText;
using commonutils::files::UniqueFd;

constexpr std::size_t kCopyBuffer = 256 * 1024;
// The UI's one word for a folder that cannot be sent as it is.
constexpr const char* kNotPacked = "MAX_ZIP_SIZE";

// The archive is a new file, private to the agent, never inherited by a child.
voidpf ZCALLBACK OpenArchive(voidpf, const void* filename, int) {
  const int fd = ::open(static_cast<const char*>(filename), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "w+b");
  if (!f) ::close(fd);
  return f;
}

zip_fileinfo InfoOf(const struct stat& st, bool folder) {
  zip_fileinfo zi{};
  std::tm local{};
  const std::time_t t = st.st_mtime;
  ::localtime_r(&t, &local);
  zi.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  zi.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  zi.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  zi.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  zi.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  zi.tmz_date.tm_year = static_cast<uInt>(std::max(local.tm_year + 1900, 1980));
  zi.external_fa = (static_cast<uLong>(st.st_mode) & 0xFFFFu) << 16;
  if (folder) zi.external_fa |= 0x10;  // the MS-DOS folder bit
  return zi;
}

// One archive being written, with the running size of the whole archive. The walk ends at the
// limit, at the first write the archive's disk refuses, and when the packing is stopped. Folders
// are walked with the file rights of `reader`, the desktop user.
class ArchiveWriter {
 public:
  ArchiveWriter(zipFile zip, std::uint64_t limit, dev_t dev, ino_t ino, const DesktopRights& reader,
                const std::function<void(const std::string&)>& tellUi, std::stop_token stop)
      : zip_(zip), limit_(limit), dev_(dev), ino_(ino), reader_(reader), tellUi_(tellUi), stop_(std::move(stop)) {}

  bool Halted() const { return exceeded_ || !failure_.empty() || Stopped(); }
  bool Stopped() const { return stop_.stop_requested(); }
  // Why the archive cannot be used, or "".
  const std::string& Failure() const { return failure_; }
  void Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why.empty() ? std::string("archive write failed") : why;
  }

  // The UI hears once per archive that its folder is not sent as picked.
  void TellUi() {
    if (told_) return;
    told_ = true;
    tellUi_(kNotPacked);
  }

  // After each entry: whether the walk goes on.
  std::expected<void, std::string> AfterEntry() {
    if (Stopped()) return std::unexpected(std::string("packing stopped"));
    if (!failure_.empty()) return std::unexpected(failure_);
    if (!exceeded_) return {};
    if (!told_) {
      TellUi();
      logger::Println("", std::string("zip size exceed"));
    }
    return std::unexpected(std::string("zip size exceed"));
  }

  bool IsArchive(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

  void AddFolderEntry(const std::string& name, const struct stat& st) {
    const zip_fileinfo zi = InfoOf(st, true);
    if (!OpenEntry(name, zi, 0)) return;
    if (zipCloseFileInZip(zip_) != ZIP_OK) Fail(ErrnoText());
  }

  // WriteToZip: one opened regular file as a stored entry; the bytes copied.
  std::expected<std::uint64_t, std::string> WriteToZip(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(ErrnoText());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Exactly this many bytes are copied: a file that would take the archive past its limit
    // is not begun.
    if (size > limit_ - size_) {
      exceeded_ = true;
      return std::unexpected(std::string("zip size exceed"));
    }
    const zip_fileinfo zi = InfoOf(st, false);
    if (!OpenEntry(name, zi, size >= 0xFFFFFFFFull ? 1 : 0)) {
      return std::unexpected(std::string("error adding file to zip"));
    }
    buffer_.resize(kCopyBuffer);
    std::uint64_t copied = 0;
    std::string error;
    // Exactly the size taken above: a file that grows meanwhile cannot outgrow its header.
    while (copied < size) {
      if (Stopped()) {
        error = "packing stopped";
        break;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size - copied));
      const ssize_t n = ::read(fd, buffer_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = ErrnoText();
        break;
      }
      if (n == 0) {
        error = "file shrank while it was read";
        break;
      }
      if (zipWriteInFileInZip(zip_, buffer_.data(), static_cast<unsigned>(n)) != ZIP_OK) {
        Fail(ErrnoText());
        error = failure_;
        break;
      }
      copied += static_cast<std::uint64_t>(n);
    }
    if (zipCloseFileInZip(zip_) != ZIP_OK) {
      Fail(ErrnoText());
      if (error.empty()) error = failure_;
    }
    if (!error.empty()) {
      logger::Println("", std::string("error copying  directory contents"), error);
      return std::unexpected(error);
    }
    size_ += copied;
    return copied;
  }

  // addFileToZip: the folder open as `dirFd`, its entries below `prefix`.
  std::expected<void, std::string> AddFolder(int dirFd, const std::string& prefix) {
    // The listing closes a descriptor of its own; dup would give one without close-on-exec.
    UniqueFd listFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    DIR* dir = listFd ? ::fdopendir(listFd.get()) : nullptr;
    if (!dir) {
      const std::string error = ErrnoText();
      std::cout << "error reading directory " << error << std::endl;
      return std::unexpected(error);
    }
    listFd.release();  // closed with the listing
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    if (names.empty()) {
      struct stat st {};
      ::fstat(dirFd, &st);
      AddFolderEntry(prefix, st);
      return AfterEntry();
    }
    for (const auto& name : names) {
      struct stat st {};
      const auto member = OpenMember(dirFd, name, st);
      if (!member) {
        logger::Println("", std::string("error in adding "), logger::Outside(prefix + name), member.error());
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (auto r = AddFolder(member->get(), prefix + name + "/"); !r) return r;
      } else if (*member) {
        WriteToZip(member->get(), prefix + name);
      }
      if (auto r = AfterEntry(); !r) return r;
    }
    return {};
  }

 private:
  // The entry `name` of the folder open as `dirFd`, looked up (into `st`) and opened as the reader
  // could: a folder, or a regular file other than the archive; none for anything else, which is
  // left out. Why not when the reader may not.
  std::expected<UniqueFd, std::string> OpenMember(int dirFd, const std::string& name, struct stat& st) const {
    if (!reader_) return std::unexpected(reader_.error());
    const commonutils::user::ScopedUserRights rights(*reader_);
    if (!rights) return std::unexpected(rights.error());
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(ErrnoText());
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
      flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    } else if (S_ISREG(st.st_mode) && !IsArchive(st)) {
      // Non-blocking and without following: a file swapped for a FIFO or a link meanwhile is
      // refused by the open or by the type check.
      flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    } else {
      return UniqueFd();
    }
    UniqueFd opened(::openat(dirFd, name.c_str(), flags));
    if (!opened) return std::unexpected(ErrnoText());
    return opened;
  }

  static constexpr int kMadeBy = (3 << 8) | 63;  // Unix, so the mode bits are read back

  // Starts an entry; a refused write marks the archive unusable.
  bool OpenEntry(const std::string& name, const zip_fileinfo& zi, int zip64) {
    const int opened = zipOpenNewFileInZip4_64(zip_, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0,
                                               -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeBy, 0,
                                               zip64);
    if (opened == ZIP_OK) return true;
    if (opened == ZIP_ERRNO) Fail(ErrnoText());
    std::cout << "error adding file to zip " << name << std::endl;
    return false;
  }

  zipFile zip_;
  const std::uint64_t limit_;
  const dev_t dev_;
  const ino_t ino_;
  const DesktopRights& reader_;
  const std::function<void(const std::string&)>& tellUi_;
  const std::stop_token stop_;
  std::uint64_t size_ = 0;  // never above limit_
  bool exceeded_ = false;
  bool told_ = false;
  std::string failure_;
  std::vector<char> buffer_;
};

}  // namespace

FolderArchives::FolderArchives(ZipOptions options, std::function<void(const std::string&)> tellUi)
    : options_(std::move(options)), tellUi_(std::move(tellUi)) {}

FolderArchives::~FolderArchives() {
  std::set<std::string> left;
  {
    std::lock_guard lock(mu_);
    left = isFAZ_;
  }
  for (const auto& path : left) DeleteFolderAsZip(path);
}

bool FolderArchives::IsPending(const std::string& path) const {
  std::lock_guard lock(mu_);
  return isFAZ_.contains(path);
}

void FolderArchives::DeleteFolderAsZip(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (isFAZ_.erase(path) == 0) return;
  }
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::filesystem::remove(path, ec);
  std::filesystem::remove(folder, ec);
  commonutils::user::SessionPathsOr(options_.sessionPaths).Forget(folder.string());
  logger::Println("", std::string("removing zipped file"));
}

std::expected<std::string, std::string> FolderArchives::ZipFolder(const std::string& request, std::stop_token stop) {
  const auto tokens = protocol::fields::Words(request);
  // A command word, at least one path and the last word.
  if (tokens.size() < 3) return std::unexpected(std::string("send request lacks a word"));
  if (auto first = utils::UrlDecoder(tokens[1]); !first) return std::unexpected(first.error());

  // The chosen paths are the desktop user's, read as that user could while its session is on the
  // display served.
  const DesktopRights reader = commonutils::desktop_user::DesktopUserOnDisplay();
  std::error_code ec;
  const std::filesystem::path root =
      options_.privateRoot.empty() ? std::filesystem::temp_directory_path(ec) : options_.privateRoot;
  // Up to the size limit in the temporary folder: gone with the session, however it ends.
  const auto made =
      commonutils::user::SessionPathsOr(options_.sessionPaths).MakeFolder((root / "rcagent-send-XXXXXX").string());
  if (!made) {
    std::cout << "error creating creating zip " << made.error() << std::endl;
    tellUi_(kNotPacked);
    return std::unexpected(made.error());
  }
  const std::string& folder = *made;
  const std::string archive = folder + "/FileDownload" + ".zip";
  zlib_filefunc64_def io;
  fill_fopen64_filefunc(&io);
  io.zopen64_file = OpenArchive;
  zipFile zip = zipOpen2_64(archive.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  struct stat archiveStat {};
  if (!zip || ::stat(archive.c_str(), &archiveStat) != 0) {
    std::cout << "error creating creating zip " << archive << std::endl;
    if (zip) zipClose(zip, nullptr);
    std::filesystem::remove_all(folder, ec);
    commonutils::user::SessionPathsOr(options_.sessionPaths).Forget(folder);
    tellUi_(kNotPacked);
    return std::unexpected(std::string("error creating zip"));
  }
  {
    std::lock_guard lock(mu_);
    isFAZ_.insert(archive);
  }
  ArchiveWriter writer(zip, options_.maxSize, archiveStat.st_dev, archiveStat.st_ino, reader, tellUi_, stop);
  for (std::size_t i = 1; i + 1 < tokens.size() && !writer.Halted(); ++i) {
    auto path = utils::UrlDecoder(tokens[i]);
    if (!path) {
      logger::Println("", std::string("error in getting file info"), path.error());
      continue;
    }
    // A path the local user picked is taken as the desktop shows it, a link to a folder or file
    // included; inside folders no link is followed.
    const auto st = commonutils::desktop_user::StatAsUser(reader, *path);
    if (!st) {
      logger::Println("", std::string("error in getting file info"), st.error());
      continue;
    }
    if (S_ISDIR(st->st_mode)) {
      const auto dir = commonutils::desktop_user::OpenAsUser(reader, *path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (!dir) {
        logger::Println("", std::string("error in adding "), dir.error());
        continue;
      }
      if (auto r = writer.AddFolder(dir->get(), commonutils::files::BaseName(*path) + "/"); !r) {
        logger::Println("", std::string("error in adding "), r.error());
      }
    } else if (S_ISREG(st->st_mode)) {
      // A file picked directly is read from its own path and sits at the top level.
      const auto file = commonutils::desktop_user::OpenAsUser(reader, *path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (file) {
        writer.WriteToZip(file->get(), commonutils::files::BaseName(*path));
      } else {
        logger::Println("", std::string("error in adding "), file.error());
      }
      (void)writer.AfterEntry();
    }
  }
  if (writer.Stopped()) {
    zipClose(zip, nullptr);
    DeleteFolderAsZip(archive);
    return std::unexpected(std::string("packing stopped"));
  }
  if (zipClose(zip, nullptr) != ZIP_OK) writer.Fail(ErrnoText());
  if (!writer.Failure().empty()) {
    // Most often a full disk: the local user hears of it as of a folder too large to send.
    logger::Println("", std::string("error finishing zip"), writer.Failure());
    DeleteFolderAsZip(archive);
    writer.TellUi();
    return std::unexpected(std::string("error finishing zip"));
  }
  auto encoded = utils::UrlEncoded(archive);
  if (!encoded) {
    DeleteFolderAsZip(archive);
    return std::unexpected(encoded.error());
  }
  return std::string(tokens.front()) + " " + *encoded + " " + std::string(tokens.back());
}

}  // namespace rc::agent
