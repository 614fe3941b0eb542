#pragma once
// Programs started on the local user's desktop: the tools a viewer asks for, the page opener.
// Each runs in a session of its own and belongs to the desktop user: the agent never signals it,
// whatever time it takes, and it keeps running when the agent ends. One watcher task waits for
// all of them together, reaps each when it ends and tells its starter how it ended.
//
// An agent that runs as root starts them as the user of the active login session (see
// commonutils::DesktopUser), never as root; when there is no such user they are not started.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/commonutils/unique_fd.hpp"
#include "internal/commonutils/user_identity.hpp"

namespace rc::agent {

class DesktopLauncher {
 public:
  // Called on the watcher's task once the program ended and was reaped: empty when it exited
  // with status 0, else what went wrong.
  using Ended = std::function<void(const std::string& error)>;

  // At most `maxRunning` programs run at once: a flood of requests cannot fill the process table.
  explicit DesktopLauncher(std::size_t maxRunning);
  // Stops watching. Programs still running keep running; they are no longer reaped here.
  ~DesktopLauncher();
  DesktopLauncher(const DesktopLauncher&) = delete;
  DesktopLauncher& operator=(const DesktopLauncher&) = delete;

  // None: the agent's own user.
  using User = std::optional<commonutils::UserIdentity>;

  // Starts `argv` (argv[0] without "/" is looked up on the search path) without a shell, as the
  // desktop's user; `env` holds the "NAME=value" entries added to the agent's environment.
  // `onEnd` may be empty. Why it could not start, also when `maxRunning` programs still run.
  std::expected<void, std::string> Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                         Ended onEnd);
  // The same as `user`, which a caller took from commonutils::DesktopUser.
  std::expected<void, std::string> StartAs(const User& user, const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env, Ended onEnd);
  // Programs started and not yet reaped.
  std::size_t Running() const;

 private:
  struct Child {
    pid_t pid = -1;
    commonutils::UniqueFd pidfd;  // none where the kernel has no process descriptors: polled instead
    Ended onEnd;
  };
  struct Reaped {
    Ended onEnd;
    std::string error;
  };
  void Watch(std::stop_token st);
  std::vector<Reaped> ReapEnded();
  void Wake();

  const std::size_t maxRunning_;
  const commonutils::UniqueFd wakeFd_;
  mutable std::mutex mu_;
  std::vector<Child> children_;
  std::jthread watcher_;  // started with the first program
};

}  // namespace rc::agent
