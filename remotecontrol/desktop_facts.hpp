#pragma once
// What the agent tells an arriving technician about the desktop: the window manager's line and
// whether the default browser can hold calls. Both are learnt ahead of the technicians (and
// again after a display change), so the roster sends its lines in order from what is known and
// never runs a command per gateway line. Only a browser query that failed is made again, once
// per arrival at most, and the technicians who arrive meanwhile get its answer when it comes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace rc::agent {

struct DesktopFacts {
  std::expected<std::string, std::string> deskEnvLine = std::unexpected(std::string("desktop not learnt yet"));
  std::string callSupport = "FALSE";
  // False while the browser could not be asked (the query failed or timed out): callSupport is
  // then no real answer.
  bool callSupportKnown = false;
};

class DesktopFactsStore {
 public:
  // True when the caller is to learn the facts now; false when a learning already runs (it is
  // then told to learn once more, since what it finds may be out of date).
  bool Begin();
  // Stores what was learnt. False when the facts are to be learnt again at once. `waiting`
  // receives how many technicians wait for the browser's answer; the caller tells each of them.
  bool Finish(DesktopFacts facts, std::size_t& waiting);
  // The facts known; while none are known yet, waits for the learning in progress, at most
  // `limit` or until `stop`.
  DesktopFacts Get(std::stop_token stop, std::chrono::milliseconds limit);

  // The browser's answer for an arriving technician, waiting as Get does. While no real answer
  // is known, the technician is counted among those who wait for the next one instead, and `ask`
  // tells the caller to ask the browser now: no query runs yet (a learning is one).
  struct CallSupportNow {
    std::optional<std::string> answer;
    bool ask = false;
  };
  CallSupportNow CallSupportFor(std::stop_token stop, std::chrono::milliseconds limit);
  // Stores the answer of the query that CallSupportFor asked for; how many technicians wait for it.
  std::size_t Answered(std::string callSupport, bool known);

 private:
  std::mutex mu_;
  std::condition_variable_any learnt_;
  std::optional<DesktopFacts> facts_;
  bool learning_ = false;
  bool again_ = false;
  bool asking_ = false;       // a query of the browser alone runs
  std::size_t waiting_ = 0;  // technicians not told about calls yet
};

}  // namespace rc::agent
