#include "internal/commonutils/user/user_rights.hpp"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/commonutils/files/errno_text.hpp"

namespace rc::commonutils::user {

using files::ErrnoText;

namespace {

#ifdef SYS_setgroups32
constexpr long kSetGroups = SYS_setgroups32;
#else
constexpr long kSetGroups = SYS_setgroups;
#endif

// setfsuid and setfsgid answer with the id in force before the call, whether or not they changed
// it: asking a second time tells whether the first call made the change.
bool SetFsUid(uid_t uid) {
  ::setfsuid(uid);
  return static_cast<uid_t>(::setfsuid(uid)) == uid;
}
bool SetFsGid(gid_t gid) {
  ::setfsgid(gid);
  return static_cast<gid_t>(::setfsgid(gid)) == gid;
}

}  // namespace

int SetThreadGroups(std::span<const gid_t> groups) {
  return static_cast<int>(::syscall(kSetGroups, groups.size(), groups.data()));
}

ScopedUserRights::ScopedUserRights(const std::optional<UserIdentity>& user) {
  if (!user) return;
  // An id the kernel cannot take changes nothing and answers with the one in force.
  fsuid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  fsgid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  const int count = ::getgroups(0, nullptr);
  if (count >= 0) {
    groups_.resize(static_cast<std::size_t>(count));
    if (::getgroups(count, groups_.data()) != count) groups_.clear();
  }
  if (count < 0 || groups_.size() != static_cast<std::size_t>(count)) {
    error_ = ErrnoText("the thread's groups");
    return;
  }
  if (SetThreadGroups(user->groups) != 0) {
    error_ = ErrnoText("setgroups");
    return;
  }
  taken_ = true;
  if (!SetFsGid(user->gid)) {
    error_ = "setfsgid: the group id was not taken";
    Restore();
    return;
  }
  if (!SetFsUid(user->uid)) {
    error_ = "setfsuid: the user id was not taken";
    Restore();
  }
}

ScopedUserRights::~ScopedUserRights() { Restore(); }

void ScopedUserRights::Restore() {
  if (!taken_) return;
  taken_ = false;
  // In the reverse order of taking: root's file capabilities come back with its file-system id.
  ::setfsuid(fsuid_);
  ::setfsgid(fsgid_);
  SetThreadGroups(groups_);
}

}  // namespace rc::commonutils::user
