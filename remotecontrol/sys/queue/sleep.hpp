#pragma once
// A sleep that a stop token ends early.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace rc::queue {

// Sleeps for `d` unless `st` is stopped first; false when it was stopped.
inline bool SleepFor(std::chrono::milliseconds d, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace rc::queue
