#pragma once
// One ordered task for the X operations of an injector. Callers hand over an operation and wait a
// bounded time for it; delayed operations (a key's final release) wait in the same task's timed
// list. A caller that gives up leaves its operation queued: it still runs, in order, when the X
// server answers again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace rc::keyboard {

class OpWorker {
 public:
  using Clock = std::chrono::steady_clock;
  using Op = std::function<void()>;

  // At most `capacity` operations wait at once; more are refused.
  // Delayed operations have a room of their own.
  static constexpr std::size_t kMaxDelayed = 4096;
  explicit OpWorker(std::size_t capacity = 64);
  ~OpWorker();
  OpWorker(const OpWorker&) = delete;
  OpWorker& operator=(const OpWorker&) = delete;

  enum class Result { Done, TimedOut, Refused };

  // Queues `op` behind the waiting ones and waits at most `limit` for it to finish.
  Result Run(Op op, Clock::duration limit);

  // Runs `op` once `delay` has passed, between the queued operations. False when refused.
  bool RunAfter(Clock::duration delay, Op op);

  // Ends the task after the operation in progress; waiting operations are dropped. Returns false
  // when that operation has not ended within `limit` (the task is then left to finish it and is
  // joined by the destructor).
  bool Stop(Clock::duration limit);

 private:
  struct Job {
    Op op;
    std::shared_ptr<struct Completion> done;
  };
  void Loop(std::stop_token st);

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  std::multimap<Clock::time_point, Op> timed_;
  bool busy_ = false;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace rc::keyboard
