/*
 * Makes a temporary login user for tests, inside a mount namespace private to this process.
 * EnterPrivateMounts must succeed before Make, which refuses with the recorded reason otherwise.
 * Make picks an unused id and bind-mounts copies of passwd and group that name the user. It then
 * mounts fresh tmpfs over /home and /run/user and makes the user's own folders there. Run and
 * Start run commands as that user through setpriv with an emptied environment. The destructor
 * stops started children, then detaches the mounts in reverse order.
 */
#include "testing/session_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "testing/child_process.hpp"
#include "testing/fake_program.hpp"
#include "testing/wait.hpp"

namespace rc::testing {

namespace fs = std::filesystem;

namespace {

// Set once, at static initialisation, by EnterPrivateMounts.
std::string& PrivateMountsRefusal() {
  // A function-local static, so it exists whatever the order of static initialisation; empty means
  // private mounts are in place.
  static std::string why = "the program did not ask for a mount namespace of its own";
  return why;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The first id from 4100 on that neither database knows, for the user and its group alike.
uid_t FreeId() {
  // Both the user and the group database are checked, so the same number can serve as uid and gid.
  // 0 means none was free, and the range never yields root.
  for (uid_t id = 4100; id < 60000; ++id) {
    if (!::getpwuid(id) && !::getgrgid(static_cast<gid_t>(id))) return id;
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> EnterPrivateMounts() {
  // The failure is recorded as well as returned, so every later Make reports it.
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(PrivateMountsRefusal() = Errno("unshare"));
  // Making every mount under / private keeps the mounts Make adds from propagating out of this
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(PrivateMountsRefusal() = Errno("making / private"));
  }
  PrivateMountsRefusal().clear();
  return {};
}

std::expected<std::unique_ptr<SessionUser>, std::string> SessionUser::Make(const std::string& name) {
  if (!PrivateMountsRefusal().empty()) return std::unexpected(PrivateMountsRefusal());
  if (!fs::is_directory("/run/user") || !fs::is_directory("/home")) {
    return std::unexpected(std::string("no /run/user or /home to mount over"));
  }
  std::unique_ptr<SessionUser> user(new SessionUser);
  user->name_ = name;
  user->uid_ = FreeId();
  // The same number as the uid; FreeId checked that no group has it.
  user->gid_ = static_cast<gid_t>(user->uid_);
  if (user->uid_ == 0) return std::unexpected(std::string("no free user id"));
  const std::string id = std::to_string(user->uid_);

  const fs::path passwd = user->dir_.path() / "passwd", group = user->dir_.path() / "group";
  // A copy of the real file with one added entry: name, x, uid, gid, a comment, home, shell. It is
  // bind-mounted over /etc/passwd below.
  WriteAll(passwd, ReadAll("/etc/passwd") + name + ":x:" + id + ":" + id + ":session user:" + user->home().string() +
                       ":/bin/sh\n");
  WriteAll(group, ReadAll("/etc/group") + name + ":x:" + id + ":\n");
  ::chmod(passwd.c_str(), 0644);
  ::chmod(group.c_str(), 0644);
  // Each target is recorded only once it is mounted; on an early return the object is destroyed
  // and its destructor detaches just those.
  const struct {
    const char* source;
    const char* target;
    const char* type;
    unsigned long flags;
    const char* data;
  } mounts[] = {{passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr},
                {group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr},
                {"tmpfs", "/home", "tmpfs", 0, "mode=0755"},
                {"tmpfs", "/run/user", "tmpfs", 0, "mode=0755"}};
  for (const auto& m : mounts) {
    if (::mount(m.source, m.target, m.type, m.flags, m.data) != 0) return std::unexpected(Errno(std::string("mounting ") + m.target));
    user->mounts_.push_back(m.target);
  }
  // Made after the tmpfs mounts, so they land on the fresh mounts; mode 0700, owned by the new
  // user.
  for (const fs::path& own : {user->home(), user->runtime()}) {
    if (::mkdir(own.c_str(), 0700) != 0 || ::chown(own.c_str(), user->uid_, user->gid_) != 0) {
      return std::unexpected(Errno("making " + own.string()));
    }
  }
  return user;
}

SessionUser::~SessionUser() {
  // Children stop before the unmounts, and MNT_DETACH detaches a mount even while it is busy.
  for (pid_t& pid : children_) StopChild(pid);
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

std::vector<std::string> SessionUser::As() const {
  // env -i starts from an empty environment, so the NAME=value entries and then the command follow
  // these arguments.
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
          "/usr/bin/env", "-i"};
}

int SessionUser::Run(const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
  std::vector<std::string> full = As();
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return WaitChild(SpawnChild(full));
}

pid_t SessionUser::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> full = As();
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  const pid_t pid = SpawnChild(full);
  // Only a started child is recorded, so that the destructor stops it.
  if (pid > 0) children_.push_back(pid);
  return pid;
}

bool SessionUser::StartSessionBus() {
  const fs::path socket = runtime() / "bus";
  // HOME is passed explicitly because env -i clears it.
  if (Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()},
            {"HOME=" + home().string()}) <= 0) {
    return false;
  }
  // Success only once the bus socket exists and is a socket, since dbus-daemon keeps running in
  // the foreground.
  return WaitUntil([&] {
    struct stat st {};
    return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  });
}

}  // namespace rc::testing
