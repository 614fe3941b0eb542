#pragma once
// A local user as a program started for that user takes it on: the ids, the supplementary groups
// of the group database, and the variables that name the user.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace rc::commonutils::user {

struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // every group the user belongs to, the primary one included
  std::string name;
  std::string home;
  std::string shell;  // the login shell; "/bin/sh" when the database names none

  // {"HOME=...", "USER=...", "LOGNAME=...", "SHELL=..."} for a child's environment.
  std::vector<std::string> Env() const;
};

// The user `uid` as the user and group databases know it; why not when they do not.
std::expected<UserIdentity, std::string> LookUpUser(uid_t uid);

}  // namespace rc::commonutils::user
