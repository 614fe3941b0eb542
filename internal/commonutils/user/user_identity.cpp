/*
 * Reads one local user from the user database and the group database into a UserIdentity, or says
 * why that failed. Env turns the result into the environment entries that name the user.
 */
#include "internal/commonutils/user/user_identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rc::commonutils::user {

namespace {

// Room for one user's entry, grown while the database asks for more, up to this.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

}  // namespace

std::vector<std::string> UserIdentity::Env() const {
  return {"HOME=" + home, "USER=" + name, "LOGNAME=" + name, "SHELL=" + shell};
}

std::expected<UserIdentity, std::string> LookUpUser(uid_t uid) {
  const std::string who = "user " + std::to_string(uid);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  // getpwuid_r answers ERANGE while the entry does not fit, so the buffer doubles: 16384, 32768,
  // and so on up to 1048576 bytes. An ERANGE at that size is returned as an error.
  while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < kMaxEntryBytes) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return std::unexpected(who + ": " + std::strerror(rc));
  if (!found) return std::unexpected(who + " is not in the user database");

  UserIdentity id;
  id.uid = found->pw_uid;
  id.gid = found->pw_gid;
  id.name = found->pw_name ? found->pw_name : "";
  id.home = found->pw_dir ? found->pw_dir : "";
  // An empty shell string counts as none, so it also falls back to /bin/sh.
  id.shell = found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh";
  if (id.name.empty()) return std::unexpected(who + " has no name in the user database");

  int count = 32;
  for (;;) {
    id.groups.resize(static_cast<std::size_t>(count));
    int asked = count;
    if (::getgrouplist(id.name.c_str(), id.gid, id.groups.data(), &asked) >= 0) {
      id.groups.resize(static_cast<std::size_t>(asked));
      break;
    }
    // Too small: `asked` now holds the number needed.
    if (asked <= count) return std::unexpected(who + ": the group database cannot be read");
    // A list longer than the system's group limit could not be given to a process.
    if (asked > ::sysconf(_SC_NGROUPS_MAX)) return std::unexpected(who + " is in more groups than a process can have");
    count = asked;
  }
  return id;
}

}  // namespace rc::commonutils::user
