/*
 * Passes each tool to the bounded desktop launcher and routes both start failures and failed exits
 * to one callback.
 */
#include "remotecontrol/quick_launch.hpp"

namespace rc::agent {

QuickLauncher::QuickLauncher(Failure onFailure, std::size_t maxRunning)
    : onFailure_(std::move(onFailure)), launcher_(maxRunning) {}

void QuickLauncher::Launch(const std::string& program, const std::vector<std::string>& env) {
  // `program` is captured by value: the callback runs on the watcher's task after Launch returned.
  auto started = launcher_.Start({program}, env, [this, program](const std::string& error) {
    if (!error.empty()) onFailure_(program, error);
  });
  if (!started) onFailure_(program, started.error());
}

}  // namespace rc::agent
