#pragma once
// Waiting in tests that run on slow, busy machines. Something that must happen gets a generous
// limit and the wait ends as soon as it happens; a check that something must not happen watches
// for a fixed, named window.

#include <chrono>
#include <thread>

namespace rc::testing {

// How long a test waits for something that must happen before it calls it missing. Only a broken
// build ever waits this long.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);
// How long a test watches for something that must not happen (a second start, an extra frame).
inline constexpr std::chrono::milliseconds kQuietWindow = std::chrono::milliseconds(1000);

// Polls `done` until it holds (true) or `limit` passed (false).
template <class F>
bool WaitUntil(F&& done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Watches `happened` for the whole `window`: true when it never held, false as soon as it does.
template <class F>
bool NeverWithin(F&& happened, std::chrono::milliseconds window = kQuietWindow) {
  const auto end = std::chrono::steady_clock::now() + window;
  do {
    if (happened()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return !happened();
}

}  // namespace rc::testing
