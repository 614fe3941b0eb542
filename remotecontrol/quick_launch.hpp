#pragma once
// Desktop tools started at a viewer's request. A tool is started without waiting for it, so the
// dispatcher goes on at once; one watcher task waits for all running tools together, reaps each
// when it ends and reports one that could not run or ended in failure.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rc::agent {

class QuickLauncher {
 public:
  // Called with the program and what went wrong: on the caller's task when the program cannot
  // be started, on the watcher's task when it ends with a failure.
  using Failure = std::function<void(const std::string& program, const std::string& error)>;

  // At most `maxRunning` tools run at once: a flood of requests cannot fill the process table.
  explicit QuickLauncher(Failure onFailure, std::size_t maxRunning = 32);
  // Stops watching. Tools still running are the desktop user's and keep running.
  ~QuickLauncher();
  QuickLauncher(const QuickLauncher&) = delete;
  QuickLauncher& operator=(const QuickLauncher&) = delete;

  // Starts `program` (looked up on the search path) with no arguments; `env` holds the
  // "NAME=value" entries added to the agent's environment.
  void Launch(const std::string& program, const std::vector<std::string>& env);
  // Tools started and not yet reaped.
  std::size_t Running() const;

 private:
  struct Child {
    pid_t pid = -1;
    int pidfd = -1;  // -1 where the kernel has no process descriptors: polled instead
    std::string program;
  };
  void Watch(std::stop_token st);
  // Reaps the children that ended; the failures to report.
  std::vector<std::pair<std::string, std::string>> ReapEnded();
  void Wake();

  const Failure onFailure_;
  const std::size_t maxRunning_;
  const int wakeFd_;
  mutable std::mutex mu_;
  std::vector<Child> children_;
  std::jthread watcher_;  // started with the first tool
};

}  // namespace rc::agent
