#pragma once
// Another user's file rights on the calling thread alone: its file-system user and group ids and
// its supplementary groups, which the kernel checks for every path looked up and every file
// opened, made, renamed or removed, and which every file made then belongs to. An agent running
// as root touches what the local user names exactly as that user could, while its other threads
// keep root's rights. Descriptors opened meanwhile stay usable once the rights are given back.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/commonutils/user/user_identity.hpp"

namespace rc::commonutils::user {

class ScopedUserRights {
 public:
  // Takes `user`'s rights on this thread until this goes; none leaves the thread's rights as they
  // are (an agent that is not root acts with its own user's rights).
  explicit ScopedUserRights(const std::optional<UserIdentity>& user);
  // Gives the thread back the rights it had.
  ~ScopedUserRights();
  // Bound to its thread: neither copied nor moved.
  ScopedUserRights(const ScopedUserRights&) = delete;
  ScopedUserRights& operator=(const ScopedUserRights&) = delete;

  // Whether the rights asked for are in force; when not, error() says why and nothing changed.
  explicit operator bool() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void Restore();

  bool taken_ = false;
  uid_t fsuid_ = 0;
  gid_t fsgid_ = 0;
  std::vector<gid_t> groups_;
  std::string error_;
};

// Sets the supplementary groups of the calling thread alone (the C library's setgroups sets every
// thread's). Async-signal-safe. 0, or -1 with errno set.
int SetThreadGroups(std::span<const gid_t> groups);

}  // namespace rc::commonutils::user
