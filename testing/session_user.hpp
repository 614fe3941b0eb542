#pragma once
// A local user of the test's own, with what a desktop user has: an entry in the user and group
// databases, a home under /home, its runtime folder /run/user/<uid> and, on request, a session bus
// there. All of it lives in a mount namespace of the test program's own (the databases are copies
// bound over /etc/passwd and /etc/group, /home and /run/user are fresh tmpfs mounts), so that the
// machine's own users, homes and runtime folders are never touched.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace rc::testing {

// Moves this process into a mount namespace of its own, with nothing shared back to the machine.
// Must run before the process starts a thread (at static initialisation): threads take the
// namespace of the thread that starts them. Why not, when the system refused.
std::expected<void, std::string> EnterPrivateMounts();

class SessionUser {
 public:
  // Needs EnterPrivateMounts to have succeeded; why not, so that the test can be skipped.
  static std::expected<std::unique_ptr<SessionUser>, std::string> Make(const std::string& name = "rcuser");
  ~SessionUser();  // stops the session bus and takes every mount away again
  SessionUser(const SessionUser&) = delete;
  SessionUser& operator=(const SessionUser&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }
  std::filesystem::path home() const { return "/home/" + name_; }
  std::filesystem::path runtime() const { return "/run/user/" + std::to_string(uid_); }

  // Starts the user's session bus, listening on runtime()/bus; false when it did not come up.
  bool StartSessionBus();
  // Runs `argv` as the user (its ids, no other groups) with `env` as its whole environment and
  // waits for it: its exit status.
  int Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) const;
  // The same without waiting: the child's pid, stopped by the destructor.
  pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // The argv prefix that runs a program as the user.
  std::vector<std::string> As() const;

 private:
  SessionUser() = default;

  TempDir dir_;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<std::string> mounts_;  // innermost last
  std::vector<pid_t> children_;
};

}  // namespace rc::testing
