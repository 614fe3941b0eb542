#pragma once
// Desktop tools started at a viewer's request. A tool is started without waiting for it, so the
// dispatcher goes on at once; the launcher's watcher reaps each when it ends and reports one
// that could not run or ended in failure.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "remotecontrol/desktop_launcher.hpp"

namespace rc::agent {

class QuickLauncher {
 public:
  // Called with the program and what went wrong: on the caller's task when the program cannot
  // be started, on the watcher's task when it ends with a failure.
  using Failure = std::function<void(const std::string& program, const std::string& error)>;

  // At most `maxRunning` tools run at once: a flood of requests cannot fill the process table.
  explicit QuickLauncher(Failure onFailure, std::size_t maxRunning = 32);

  // Starts `program` (looked up on the search path) with no arguments; `env` holds the
  // "NAME=value" entries added to the agent's environment.
  void Launch(const std::string& program, const std::vector<std::string>& env);
  // Tools started and not yet reaped.
  std::size_t Running() const { return launcher_.Running(); }

 private:
  const Failure onFailure_;
  // Last: its watcher, which calls onFailure_, ends first. Tools still running when it goes are
  // the desktop user's and keep running.
  DesktopLauncher launcher_;
};

}  // namespace rc::agent
