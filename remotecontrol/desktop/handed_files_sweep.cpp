/*
 * Removes page folders and authority-copy folders that an earlier run left in given places, once
 * their time has passed. It first reads each process of the user from /proc, keeping its arguments
 * and its XAUTHORITY value, and then walks each place under the user's rights. A folder stays
 * while a remover's arguments name it. A copy also stays while some process's authority lies
 * inside it. Otherwise a folder goes when its modification time is older than the kept time, with
 * the read time added for pages. RemoveDesktopUsersLeftHandedFiles picks the desktop user and
 * sweeps the home, the fallback and the runtime folder.
 */
#include "remotecontrol/desktop/handed_files_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <expected>

#include "internal/commonutils/desktop_user/desktop_program.hpp"
#include "internal/commonutils/desktop_user/desktop_user.hpp"
#include "internal/commonutils/files/read_up_to.hpp"
#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/user/user_rights.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/desktop/forwarding_page.hpp"
#include "remotecontrol/desktop/handed_files_remover.hpp"

namespace rc::desktop {

namespace {

using commonutils::files::ReadUpTo;

constexpr const char* kSweepTag = "RemoteControlAgent::handedFiles::";
// A process's arguments and environment are read up to this much; what is looked for comes early.
constexpr std::size_t kMaxProcBytes = 256 * 1024;

std::vector<std::string> SplitAtNul(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t from = 0; from < bytes.size();) {
    // find gives npos when no NUL follows, and min clamps that to the size; a final NUL adds no
    // empty entry, so "a\0b\0" gives {"a", "b"}.
    const std::size_t end = std::min(bytes.find('\0', from), bytes.size());
    out.emplace_back(bytes.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

// Whether the "Uid:" line of a process's status names `uid` as its real or effective user.
bool OfUser(const std::string& status, uid_t uid) {
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  unsigned long real = 0, effective = 0;
  // The line lists the real, effective, saved and filesystem uids, and only the first two are
  // read. A line that cannot be parsed counts as another user's.
  if (std::sscanf(status.c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return false;
  return real == uid || effective == uid;
}

// What the user's running processes say of handed folders: their arguments (a remover names the
// folders it waits to remove) and the authority they were given.
struct UsersProcesses {
  std::vector<std::vector<std::string>> argvs;
  std::vector<std::string> authorities;
};

UsersProcesses LookAtProcesses(uid_t uid) {
  UsersProcesses seen;
  commonutils::files::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The stream gets a duplicate descriptor, because closedir closes the one it holds while
  // UniqueFd closes the original.
  DIR* dir = proc ? ::fdopendir(::dup(proc.get())) : nullptr;
  if (!dir) return seen;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    const std::string base = "/proc/" + pid + "/";
    if (!OfUser(ReadUpTo(base + "status", 4096), uid)) continue;
    seen.argvs.push_back(SplitAtNul(ReadUpTo(base + "cmdline", kMaxProcBytes)));
    for (const auto& variable : SplitAtNul(ReadUpTo(base + "environ", kMaxProcBytes))) {
      // 11 is the length of "XAUTHORITY=", so only the value is kept.
      if (variable.starts_with("XAUTHORITY=")) seen.authorities.push_back(variable.substr(11));
    }
  }
  ::closedir(dir);
  return seen;
}

bool Passed(const struct timespec& made, std::chrono::milliseconds after) {
  // A page whose mtime is t goes from t + 70 s when the read time is 10 s and the kept time 60 s.
  const auto madeAt = std::chrono::system_clock::time_point(std::chrono::seconds(made.tv_sec)) +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(made.tv_nsec));
  return std::chrono::system_clock::now() >= madeAt + after;
}

// Removes the folder `name` in `parent` with the files in it, never following a link; whatever
// else it holds keeps it there.
bool RemoveFolder(int parent, const std::string& name) {
  // With O_NOFOLLOW, a link in the folder's place fails to open, so whatever it points to is left
  // untouched.
  commonutils::files::UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DIR* dir = folder ? ::fdopendir(::dup(folder.get())) : nullptr;
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string file = entry->d_name;
    // Entries are unlinked as files, so a sub-folder stays, and the folder's own removal below
    // then fails because it is not empty.
    if (file != "." && file != "..") ::unlinkat(folder.get(), file.c_str(), 0);
  }
  ::closedir(dir);
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::size_t RemoveLeftHandedFiles(const std::optional<commonutils::user::UserIdentity>& user,
                                  const std::vector<std::string>& places, HandedFilesTimes times) {
  const uid_t uid = user ? user->uid : ::geteuid();
  // The processes are read once; a remover started after this look does not hold a folder back.
  const UsersProcesses processes = LookAtProcesses(uid);
  const auto waitedFor = [&](const std::string& path) {
    return std::ranges::any_of(processes.argvs, [&](const auto& argv) { return RemoverOf(argv, path); });
  };
  const auto named = [&](const std::string& path) {
    return std::ranges::any_of(processes.authorities, [&](const auto& a) { return a.starts_with(path + "/"); });
  };
  std::size_t removed = 0;
  // The rights hold for the rest of the function. When they cannot be taken, nothing is removed
  // and 0 is returned.
  const commonutils::user::ScopedUserRights rights(user);
  if (!rights) {
    logger::Println(kSweepTag, std::string(" files left by an earlier run stay "), rights.error());
    return removed;
  }
  std::vector<std::string> seenPlaces;
  for (const auto& place : places) {
    // Empty places are skipped, and a place given twice, such as a home that equals the fallback,
    // is walked once.
    if (place.empty() || std::ranges::find(seenPlaces, place) != seenPlaces.end()) continue;
    seenPlaces.push_back(place);
    commonutils::files::UniqueFd parent(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = parent ? ::fdopendir(::dup(parent.get())) : nullptr;
    if (!dir) continue;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const auto& name : names) {
      const bool page = name.starts_with(kPageFolderPrefix);
      if (!page && !name.starts_with(commonutils::desktop_user::kXauthorityCopyPrefix)) continue;
      struct stat st {};
      // Only real directories owned by the user count: with AT_SYMLINK_NOFOLLOW, a link named like
      // a handed folder is skipped.
      if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != uid)
        continue;
      // Place and name are joined by exactly one slash, because waitedFor and named compare whole
      // strings.
      const std::string path = place + (place.ends_with('/') ? "" : "/") + name;
      if (waitedFor(path)) continue;
      // A page goes by its time even while some process's authority names it, whereas a named copy
      // stays. With a 10 s read time and a 60 s kept time, a page goes 70 s after its mtime and a
      // copy 60 s after.
      const bool due = page ? Passed(st.st_mtim, times.pageReadTime + times.keep)
                            : !named(path) && Passed(st.st_mtim, times.keep);
      if (!due) continue;
      if (RemoveFolder(parent.get(), name)) {
        ++removed;
        logger::Println(kSweepTag, std::string(" removed what an earlier run left "), path);
      } else {
        logger::Println(kSweepTag, std::string(" unable to remove what an earlier run left "), path);
      }
    }
  }
  return removed;
}

void RemoveDesktopUsersLeftHandedFiles(const std::string& pageFallback, HandedFilesTimes times) {
  const auto desktop = commonutils::desktop_user::DesktopUser();
  if (!desktop) {
    logger::Println(kSweepTag, std::string(" files left by an earlier run stay: "), desktop.error());
    return;
  }
  // An empty optional from DesktopUser stands for this process's user, who is looked up here for
  // the home; that empty optional is passed on as is.
  const auto user = *desktop ? std::expected<commonutils::user::UserIdentity, std::string>(**desktop)
                             : commonutils::user::LookUpUser(::geteuid());
  if (!user) {
    logger::Println(kSweepTag, std::string(" files left by an earlier run stay: "), user.error());
    return;
  }
  std::vector<std::string> places = {user->home, pageFallback};
  // The runtime folder is swept only when one is found for the user.
  if (const auto runtime = commonutils::desktop_user::UserRuntimeFolder(*user)) places.push_back(*runtime);
  RemoveLeftHandedFiles(*desktop, places, times);
}

}  // namespace rc::desktop
