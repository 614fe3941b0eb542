#pragma once
// Takes SIGHUP (blocked in every thread since the start of main) in one place and turns it into
// true on the exit queue.

#include <memory>
#include <thread>

#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::agent {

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
