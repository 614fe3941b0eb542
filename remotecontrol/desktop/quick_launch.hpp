#pragma once
// Desktop tools started at a viewer's request. A tool is started without waiting for it, so the
// dispatcher goes on at once; the launcher's watcher reaps each when it ends and reports one
// that could not run or ended in failure.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "remotecontrol/desktop/desktop_launcher.hpp"

namespace rc::desktop {

class QuickLauncher {
 public:
  // Called with the program and what went wrong: on the caller's task when the program cannot
  // be started, on the watcher's task when it ends with a failure.
  using Failure = std::function<void(const std::string& program, const std::string& error)>;

  // At most `maxRunning` tools run at once: a flood of requests cannot fill the process table.
  // The files a tool was handed stay `keepFiles` after it ended.
  explicit QuickLauncher(Failure onFailure, std::size_t maxRunning = 32,
                         std::chrono::milliseconds keepFiles = std::chrono::minutes(2));

  // Starts `program` (looked up on the search path) with no arguments, for the desktop's user.
  void Launch(const std::string& program);
  // Tools started and not yet reaped.
  std::size_t Running() const { return launcher_.Running(); }

 private:
  const Failure onFailure_;
  // Last: its watcher, which calls onFailure_, ends first. Tools still running when it goes are
  // the desktop user's and keep running.
  DesktopLauncher launcher_;
};

}  // namespace rc::desktop
