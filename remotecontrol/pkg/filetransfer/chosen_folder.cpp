#include "remotecontrol/pkg/filetransfer/chosen_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/files/random_name.hpp"
#include "internal/commonutils/user/user_rights.hpp"
#include "internal/logger/logger.hpp"

namespace rc::filetransfer {

using commonutils::files::ErrnoText;
using commonutils::user::ScopedUserRights;
using commonutils::files::UniqueFd;

namespace {

constexpr const char* kPartsLogTag = "fileTransfer::receiveFile::";
// Fresh names tried for a file's parts before its reception gives up.
constexpr int kPartialNameTries = 16;
// The hidden name of a file's parts: ".", as much of the file's name as the folder's name limit
// leaves room for, ".", random characters and the suffix.
constexpr std::size_t kPartialNameRandom = 8;
constexpr std::string_view kPartialNameSuffix = ".part";
constexpr std::size_t kPartialNameOverhead = 1 + 1 + kPartialNameRandom + kPartialNameSuffix.size();

// The longest stem the hidden name keeps. FAT and exFAT report a name limit of 1,530 bytes (255
// characters of up to six bytes) but take 255 characters: with this stem the hidden name stays
// within 255 bytes, and so within 255 characters, whatever the folder reports.
constexpr std::size_t kPartialNameStemMax = 200;
static_assert(kPartialNameStemMax + kPartialNameOverhead <= 255);

// How much of the file's name the hidden name keeps: as much as the folder's limit leaves room
// for, up to the stem's most, ending where a character ends.
std::string_view PartialNameStem(std::string_view name, std::size_t nameMax) {
  const std::size_t room = nameMax > kPartialNameOverhead ? nameMax - kPartialNameOverhead : 0;
  std::size_t end = std::min({name.size(), room, kPartialNameStemMax});
  while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::size_t PartialNameSize(std::string_view name, std::size_t nameMax) {
  return PartialNameStem(name, nameMax).size() + kPartialNameOverhead;
}

// Random, so that it takes no file that is there.
std::string PartialName(std::string_view name, std::size_t nameMax) {
  return "." + std::string(PartialNameStem(name, nameMax)) + "." + commonutils::files::RandomChars(kPartialNameRandom) +
         std::string(kPartialNameSuffix);
}

}  // namespace

bool ChosenFolder::NameFits(std::string_view name) const {
  const std::size_t longest = std::max(name.size(), PartialNameSize(name, nameMax));
  return longest <= nameMax && path.size() + 1 + longest < pathMax;
}

std::expected<ChosenFolder, std::string> OpenChosenFolder(const std::string& folder,
                                                           const std::optional<commonutils::user::UserIdentity>& user) {
  UniqueFd opened;
  {
    const ScopedUserRights rights(user);
    if (!rights) return std::unexpected(rights.error());
    opened.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return std::unexpected(ErrnoText());
    // For another user than the agent's own, checked up front with that user's file-system ids,
    // now in force: a folder the user cannot make files in takes none.
    if (user && user->uid != ::geteuid() && ::faccessat(opened.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
      return std::unexpected(ErrnoText("not a folder " + user->name + " can write"));
    }
  }
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return std::unexpected(ErrnoText());
  auto dir = std::make_shared<const UniqueFd>(std::move(opened));
  ChosenFolder out{folder, dir, st.st_dev, st.st_ino};
  out.user = user;
  // No answer leaves the system's own limits.
  if (const long n = ::fpathconf(dir->get(), _PC_NAME_MAX); n > 0) out.nameMax = static_cast<std::size_t>(n);
  if (const long n = ::fpathconf(dir->get(), _PC_PATH_MAX); n > 0) out.pathMax = static_cast<std::size_t>(n);
  return out;
}

std::expected<PartsFile, std::string> MakePartsFile(commonutils::user::SessionPaths& paths, const ChosenFolder& folder,
                                                    std::string_view name) {
  UniqueFd out;
  auto entry = paths.MakeFile(folder.dir, [&]() -> commonutils::user::MadeSessionPath {
    const ScopedUserRights rights(folder.user);
    if (!rights) return std::unexpected(rights.error());
    for (int i = 0; i < kPartialNameTries; ++i) {
      std::string partial = PartialName(name, folder.nameMax);
      // Made as any new file of the customer's is (0666 less the umask); the file keeps that
      // mode when it takes its name.
      out.reset(::openat(folder.dir->get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0666));
      if (out) return partial;
      if (errno != EEXIST) break;
    }
    return std::unexpected(ErrnoText());
  }, folder.user);
  if (!entry) return std::unexpected(entry.error());
  return PartsFile{std::move(*entry), std::move(out)};
}

std::expected<void, std::string> FinishPartsFile(const ChosenFolder& folder, PartsFile& parts, std::string_view name) {
  const std::string target(name);
  const ScopedUserRights rights(folder.user);
  if (!rights) return std::unexpected(rights.error());
  struct stat st {};
  if (::fstatat(folder.dir->get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    logger::Println(kPartsLogTag, std::string(" file already exists deleting file"));
  }
  if (::renameat(folder.dir->get(), parts.entry.name().c_str(), folder.dir->get(), target.c_str()) != 0) {
    return std::unexpected(ErrnoText());
  }
  parts.entry.Forget();
  return {};
}

std::expected<void, std::string> DropPartsFile(const ChosenFolder& folder, PartsFile& parts) {
  std::expected<void, std::string> result;
  const ScopedUserRights rights(folder.user);
  if (!rights) {
    result = std::unexpected(rights.error());
  } else if (parts.entry && ::unlinkat(folder.dir->get(), parts.entry.name().c_str(), 0) != 0 && errno != ENOENT) {
    result = std::unexpected(ErrnoText());
  }
  parts.entry.Forget();
  return result;
}

}  // namespace rc::filetransfer
