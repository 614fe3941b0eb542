#pragma once
// What the agent tells an arriving technician about the desktop: the window manager's line and
// whether the default browser can hold calls. Both are learnt ahead of the technicians (and
// again after a display change), so the roster sends its lines in order from what is known and
// never runs a command per gateway line.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace rc::agent {

struct DesktopFacts {
  std::expected<std::string, std::string> deskEnvLine = std::unexpected(std::string("desktop not learnt yet"));
  std::string callSupport = "FALSE";
};

class DesktopFactsStore {
 public:
  // True when the caller is to learn the facts now; false when a learning already runs (it is
  // then told to learn once more, since what it finds may be out of date).
  bool Begin();
  // Stores what was learnt. False when the facts are to be learnt again at once.
  bool Finish(DesktopFacts facts);
  // The facts known; while none are known yet, waits for the learning in progress, at most
  // `limit` or until `stop`.
  DesktopFacts Get(std::stop_token stop, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable_any learnt_;
  std::optional<DesktopFacts> facts_;
  bool learning_ = false;
  bool again_ = false;
};

}  // namespace rc::agent
