#pragma once
// The X display and authority file the agent uses, kept in one guarded process-wide store
// instead of the process environment: the environment must not change while other threads run.
// X connections and child processes take these values explicitly.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/commonutils/user/user_identity.hpp"

namespace rc::commonutils::display {

struct DisplayEnv {
  std::string display;     // such as ":0"
  std::string xauthority;  // the authority file the agent and its X children read
  // The owner of the X server that named the authority file. A user's own server names a path of
  // that user's choosing: when the owner is not root, the file is read with the owner's rights.
  uid_t owner_uid = 0;
  gid_t owner_gid = 0;
  // Set when `xauthority` is the agent's own copy of the display's cookie (a user's server, read
  // once with the owner's rights): the path the server named, which the owner may swap afterwards
  // and which is then read only with the owner's rights.
  std::string server_xauthority;
  // The path the X server named.
  const std::string& ServerAuthority() const { return server_xauthority.empty() ? xauthority : server_xauthority; }
  bool operator==(const DisplayEnv&) const = default;
};

class DisplayEnvStore {
 public:
  DisplayEnvStore() = default;
  explicit DisplayEnvStore(DisplayEnv initial) : value_(std::move(initial)) {}

  DisplayEnv Get() const;
  void Set(DisplayEnv value);
  // {"DISPLAY=...", "XAUTHORITY=..."} for a child's environment.
  std::vector<std::string> ChildEnv() const;

 private:
  mutable std::mutex mu_;
  DisplayEnv value_;
};

// Whose rights an authority file that an X server of user `uid` (group `gid`) names is read with:
// none (this process's own) when the server is root's or this process is not root.
std::optional<user::UserIdentity> AuthorityReader(uid_t uid, gid_t gid);

// The process-wide store, filled from DISPLAY and XAUTHORITY of the environment the process
// started with.
DisplayEnvStore& ProcessDisplayEnv();

}  // namespace rc::commonutils::display
