#pragma once
// Takes the signals that end the agent in one place and turns each into true on the exit queue,
// so that it ends in order: SIGHUP (the desktop UI that started it has gone), SIGTERM (a stop of
// its service or of the machine) and SIGINT (an interrupt from a terminal). Blocked in every
// thread from the start of main.

#include <memory>
#include <thread>

#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::agent {

// Blocks the ending signals in the calling thread, and so in every thread it starts from then on.
// main calls it before any thread runs.
void BlockEndingSignals();

class SignalWatcher {
 public:
  explicit SignalWatcher(std::shared_ptr<queue::Channel<bool>> exitQueue);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace rc::agent
