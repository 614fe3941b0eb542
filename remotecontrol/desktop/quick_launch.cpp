/*
 * Hands each tool to the desktop launcher without waiting, and reports its failure whether the
 * start is refused at once or the tool ends badly later.
 */
#include "remotecontrol/desktop/quick_launch.hpp"

namespace rc::desktop {

QuickLauncher::QuickLauncher(Failure onFailure, std::size_t maxRunning, std::chrono::milliseconds keepFiles)
    : onFailure_(std::move(onFailure)), launcher_(maxRunning, keepFiles) {}

void QuickLauncher::Launch(const std::string& program) {
  // `program` is captured by value: the watcher calls this after Launch has returned, and an empty
  // error means the tool ended well.
  auto started = launcher_.Start({program}, [this, program](const std::string& error) {
    if (!error.empty()) onFailure_(program, error);
  });
  if (!started) onFailure_(program, started.error());
}

}  // namespace rc::desktop
