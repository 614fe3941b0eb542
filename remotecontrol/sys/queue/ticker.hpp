#pragma once
// A ticker whose ticks arrive on a channel with room for one: a tick that finds the previous one
// still unread is dropped, so a slow reader never sees a burst of stale ticks.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::queue {

class Ticker {
 public:
  explicit Ticker(Clock::duration interval);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The channel the ticks arrive on; each tick carries the time it was due.
  Channel<Clock::time_point>& ticks() { return ticks_; }

  // Changes the interval; the next tick is one new interval from now.
  void reset(Clock::duration interval);
  Clock::duration interval() const;

  // Stops ticking; no further tick is sent. Also done by the destructor.
  void stop();

 private:
  void run(std::stop_token st);

  Channel<Clock::time_point> ticks_{1};
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::duration interval_;
  Clock::time_point next_;
  std::jthread thread_;
};

}  // namespace rc::queue
