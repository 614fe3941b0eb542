#pragma once
// The X display and authority file the agent uses, kept in one guarded process-wide store
// instead of the process environment: the environment must not change while other threads run.
// X connections and child processes take these values explicitly.

#include <mutex>
#include <string>
#include <vector>

namespace rc::commonutils::display {

struct DisplayEnv {
  std::string display;     // such as ":0"
  std::string xauthority;  // the authority file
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

// The process-wide store, filled from DISPLAY and XAUTHORITY of the environment the process
// started with.
DisplayEnvStore& ProcessDisplayEnv();

}  // namespace rc::commonutils::display
