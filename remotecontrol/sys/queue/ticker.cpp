#include "remotecontrol/sys/queue/ticker.hpp"

namespace rc::queue {

Ticker::Ticker(Clock::duration interval)
    : interval_(interval.count() > 0 ? interval : std::chrono::milliseconds(1)),
      next_(Clock::now() + interval_) {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

Ticker::~Ticker() { stop(); }

void Ticker::stop() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Ticker::reset(Clock::duration interval) {
  {
    std::lock_guard lock(mu_);
    interval_ = interval.count() > 0 ? interval : std::chrono::milliseconds(1);
    next_ = Clock::now() + interval_;
  }
  cv_.notify_all();
}

Clock::duration Ticker::interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

void Ticker::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    const auto due = next_;
    // Woken early by reset(), which moves next_; then wait for the new due time.
    if (cv_.wait_until(lock, st, due, [&] { return next_ != due; })) continue;
    if (st.stop_requested()) break;
    const auto now = Clock::now();
    // Missed ticks are skipped: the next one is the first due time after now.
    const auto late = now - next_;
    next_ += interval_ * (late / interval_ + 1);
    lock.unlock();
    ticks_.try_send(due);
    lock.lock();
  }
}

}  // namespace rc::queue
