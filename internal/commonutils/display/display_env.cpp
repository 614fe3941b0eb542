#include "internal/commonutils/display/display_env.hpp"

#include <stdlib.h>
#include <unistd.h>

namespace rc::commonutils::display {

using user::UserIdentity;

DisplayEnv DisplayEnvStore::Get() const {
  std::lock_guard lock(mu_);
  return value_;
}

void DisplayEnvStore::Set(DisplayEnv value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

std::vector<std::string> DisplayEnvStore::ChildEnv() const {
  const DisplayEnv v = Get();
  return {"DISPLAY=" + v.display, "XAUTHORITY=" + v.xauthority};
}

std::optional<UserIdentity> AuthorityReader(uid_t uid, gid_t gid) {
  if (uid == 0 || ::geteuid() != 0) return std::nullopt;
  // The server's user and group alone: a file that only the user's other groups may read is not read.
  return UserIdentity{.uid = uid, .gid = gid, .groups = {gid}};
}

DisplayEnvStore& ProcessDisplayEnv() {
  static DisplayEnvStore store([] {
    const char* d = ::getenv("DISPLAY");
    const char* a = ::getenv("XAUTHORITY");
    return DisplayEnv{d ? d : "", a ? a : ""};
  }());
  return store;
}

}  // namespace rc::commonutils::display
