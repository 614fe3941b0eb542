#include "internal/commonutils/desktop_user/desktop_program.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "internal/commonutils/desktop_user/session_on_display.hpp"
#include "internal/commonutils/files/read_up_to.hpp"
#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/user/user_rights.hpp"
#include "internal/commonutils/xauth/xauthority.hpp"
#include "internal/logger/logger.hpp"

extern char** environ;

namespace rc::commonutils::desktop_user {

using display::AuthorityReader;
using display::DisplayEnv;
using files::UniqueFd;
using login::BusSource;
using user::ScopedUserRights;
using user::UserIdentity;
using user::UserPrivateFolder;
using xauth::ParseDisplayName;
using xauth::ReadXauthCookie;
using xauth::XauthCookie;
using xauth::XauthRecordForAnyHost;

namespace {

constexpr const char* kProgramTag = "commonutils::desktop_user::DesktopProgram::";
// A process's environment is read up to this much; the variables looked for come early.
constexpr std::size_t kMaxEnvironBytes = 256 * 1024;
// Authority files of the session tried at the most, each once.
constexpr std::size_t kMaxSessionFiles = 8;
constexpr const char* kCopyPrefix = kXauthorityCopyPrefix;
constexpr const char* kCopyName = "Xauthority";

// The start of process `pid`'s environment, or "" when it cannot be read.
std::string Environ(const std::string& pid) { return files::ReadUpTo("/proc/" + pid + "/environ", kMaxEnvironBytes); }

// The value of `name` in a NUL-separated environment, or none.
std::optional<std::string_view> Variable(std::string_view env, std::string_view name) {
  for (std::size_t from = 0; from < env.size();) {
    const std::size_t end = std::min(env.find('\0', from), env.size());
    const std::string_view entry = env.substr(from, end - from);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
    from = end + 1;
  }
  return std::nullopt;
}

bool IsLocaleVariable(std::string_view entry) { return entry.starts_with("LANG=") || entry.starts_with("LC_"); }

// True when `path`, its links followed with the caller's rights, lies in a copy of a display's
// authority that the agent made for an earlier program (or cannot be followed): the user holds
// that only because the agent handed it, and it goes when that program's time is up.
bool InAgentsCopy(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return true;
  for (const auto& part : std::filesystem::path(resolved))
    if (part.native().starts_with(kCopyPrefix)) return true;
  return false;
}

// The display's cookie, read with the rights of the X server's owner when that is not root: a
// user's own server names a path of that user's choosing, which root must not read for it.
std::optional<XauthCookie> DisplayCookie(const DisplayEnv& display) {
  const ScopedUserRights rights(AuthorityReader(display.owner_uid, display.owner_gid));
  if (!rights) {
    logger::Println(kProgramTag, std::string(" the display's authority cannot be read as its owner "), rights.error());
    return std::nullopt;
  }
  return ReadXauthCookie(display.ServerAuthority(), display.display);
}

}  // namespace

std::optional<std::string> UserRuntimeFolder(const UserIdentity& user) {
  const std::string folder = "/run/user/" + std::to_string(user.uid);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user.uid) return std::nullopt;
  return folder;
}

std::vector<std::string> DesktopUserEnv(const UserIdentity& user, const std::string& display,
                                        const std::string& xauthority) {
  std::vector<std::string> env = user.Env();
  env.push_back("DISPLAY=" + display);
  if (!xauthority.empty()) env.push_back("XAUTHORITY=" + xauthority);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("PATH=") || IsLocaleVariable(entry)) env.emplace_back(entry);
  }
  if (const auto runtime = UserRuntimeFolder(user)) {
    env.push_back("XDG_RUNTIME_DIR=" + *runtime);
    const std::string bus = *runtime + "/bus";
    struct stat st {};
    if (::lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == user.uid)
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
  }
  return env;
}

std::vector<std::string> SessionXauthorityFiles(uid_t uid, const std::string& display) {
  std::vector<std::string> files;
  DIR* proc = ::opendir("/proc");
  if (!proc) return files;
  while (const dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
      continue;
    struct stat st {};
    if (::stat(("/proc/" + pid).c_str(), &st) != 0 || st.st_uid != uid) continue;
    const std::string env = Environ(pid);
    const auto shown = Variable(env, "DISPLAY");
    const auto authority = Variable(env, "XAUTHORITY");
    if (!shown || !authority || authority->empty() || !SameDisplay(std::string(*shown), display)) continue;
    if (std::find(files.begin(), files.end(), *authority) == files.end()) files.emplace_back(*authority);
    if (files.size() >= kMaxSessionFiles) break;
  }
  ::closedir(proc);
  return files;
}

std::expected<UserXauthority, std::string> XauthorityForUser(const UserIdentity& user, const DisplayEnv& display,
                                                             bool copy) {
  const auto cookie = DisplayCookie(display);
  // The display takes the agent without a cookie from its file: the user's program needs none.
  if (!cookie) return UserXauthority{};
  std::vector<std::string> candidates = SessionXauthorityFiles(user.uid, display.display);
  if (!user.home.empty()) candidates.push_back(user.home + "/.Xauthority");
  // The display's own file only when it is the user's (the user's own server, or root at the
  // desktop): one of root's is never handed to another user.
  struct stat st {};
  const std::string& named = display.ServerAuthority();
  if (::stat(named.c_str(), &st) == 0 && st.st_uid == user.uid) candidates.push_back(named);
  {
    // Read as the user: only a file the user can read may be handed to the user's program.
    ScopedUserRights rights(user);
    if (!rights) return std::unexpected(rights.error());
    for (const auto& candidate : candidates) {
      if (InAgentsCopy(candidate)) continue;
      const auto found = ReadXauthCookie(candidate, display.display);
      if (found && found->name == cookie->name && found->data == cookie->data) return UserXauthority{candidate, {}};
    }
  }
  if (!copy) return UserXauthority{};
  const auto name = ParseDisplayName(display.display);
  if (!name) return std::unexpected("no display number in " + display.display);
  // The copy goes where only the user can reach it: the user's runtime folder, else the home.
  const auto runtime = UserRuntimeFolder(user);
  auto folder = UserPrivateFolder::Create(user, runtime ? *runtime : user.home, kCopyPrefix);
  if (!folder) return std::unexpected("the display's authority cannot be copied: " + folder.error());
  auto path = folder->Add(kCopyName, XauthRecordForAnyHost(name->number, *cookie));
  if (!path) {
    folder->Remove();
    return std::unexpected("the display's authority cannot be copied: " + path.error());
  }
  return UserXauthority{*path, std::move(*folder)};
}

std::expected<DesktopProgram, std::string> PrepareDesktopProgram(const DisplayEnv& display, const BusSource& bus) {
  // The display may be another user's: its cookie, and what the program is handed, never go to
  // this user then.
  auto session = DesktopSessionOnDisplay(display, "not started for", bus);
  if (!session) return std::unexpected(session.error());
  DesktopProgram program;
  if (!*session) {
    program.env = {"DISPLAY=" + display.display, "XAUTHORITY=" + display.xauthority};
    return program;
  }
  const UserIdentity& user = (*session)->user;
  // The user's own authority when that showed the display is the user's; else one found or
  // copied for the program.
  auto authority = (*session)->authority ? std::expected<UserXauthority, std::string>(std::move(*(*session)->authority))
                                         : XauthorityForUser(user, display);
  program.user = user;
  std::string xauthority;
  if (authority) {
    xauthority = authority->path;
    if (authority->copy) program.files.push_back(std::move(*authority->copy));
  } else {
    // Started all the same: a display that admits the user's programs another way still shows it.
    logger::Println(kProgramTag, std::string(" no X authority for the desktop user "), authority.error());
  }
  program.env = DesktopUserEnv(user, display.display, xauthority);
  return program;
}

}  // namespace rc::commonutils::desktop_user
