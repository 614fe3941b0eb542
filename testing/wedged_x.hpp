#pragma once
// X servers that never answer, for tests of what waits on X: a real server held with SIGSTOP,
// and a listener on a display's local socket that takes whatever a client sends and never
// writes back.

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace rc::testing {

// Stops the process at once and lets it go on when released or at the end of the scope.
class ProcessPause {
 public:
  explicit ProcessPause(pid_t pid);
  ~ProcessPause() { Resume(); }
  ProcessPause(const ProcessPause&) = delete;
  ProcessPause& operator=(const ProcessPause&) = delete;
  void Resume();

 private:
  pid_t pid_;
};

// Listens on the abstract local socket of a free display number, the socket the X libraries try
// first; accepts every connection and reads it, never answering, or answering the connection
// setup alone (a server of one screen) and nothing after it. Closes them all at the end.
class SilentXListener {
 public:
  enum class Answer { Nothing, SetupOnly };
  explicit SilentXListener(Answer answer = Answer::Nothing);
  ~SilentXListener();
  SilentXListener(const SilentXListener&) = delete;
  SilentXListener& operator=(const SilentXListener&) = delete;

  std::string display() const { return ":" + std::to_string(number_); }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve(std::stop_token stop);

  const Answer answer_;
  int number_ = -1;
  int listener_ = -1;
  std::atomic<int> accepted_{0};
  std::jthread server_;
};

}  // namespace rc::testing
