#include "remotecontrol/input/internal/keyboard/worker.hpp"

#include <memory>

namespace rc::keyboard {

struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

OpWorker::OpWorker(std::size_t capacity)
    : capacity_(capacity), thread_([this](std::stop_token st) { Loop(st); }) {}

OpWorker::~OpWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  thread_.request_stop();
  cv_.notify_all();
}

OpWorker::Result OpWorker::Run(Op op, Clock::duration limit) {
  auto done = std::make_shared<Completion>();
  {
    std::lock_guard lock(mu_);
    if (stopping_ || jobs_.size() >= capacity_) return Result::Refused;
    jobs_.push_back(Job{std::move(op), done});
  }
  cv_.notify_all();
  std::unique_lock lock(done->mu);
  if (!done->cv.wait_for(lock, limit, [&] { return done->done; })) return Result::TimedOut;
  return Result::Done;
}

bool OpWorker::RunAfter(Clock::duration delay, Op op) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || timed_.size() >= kMaxDelayed) return false;
    timed_.emplace(Clock::now() + delay, std::move(op));
  }
  cv_.notify_all();
  return true;
}

bool OpWorker::Stop(Clock::duration limit) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  jobs_.clear();
  timed_.clear();
  thread_.request_stop();
  cv_.notify_all();
  return cv_.wait_for(lock, limit, [&] { return !busy_; });
}

void OpWorker::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (st.stop_requested()) break;
    Op op;
    std::shared_ptr<Completion> done;
    const auto now = Clock::now();
    if (!timed_.empty() && timed_.begin()->first <= now) {
      op = std::move(timed_.begin()->second);
      timed_.erase(timed_.begin());
    } else if (!jobs_.empty()) {
      op = std::move(jobs_.front().op);
      done = std::move(jobs_.front().done);
      jobs_.pop_front();
    } else if (!timed_.empty()) {
      const auto due = timed_.begin()->first;
      cv_.wait_until(lock, st, due, [&] {
        return !jobs_.empty() || timed_.empty() || timed_.begin()->first < due;
      });
      continue;
    } else {
      cv_.wait(lock, st, [&] { return !jobs_.empty() || !timed_.empty(); });
      continue;
    }
    busy_ = true;
    lock.unlock();
    if (op) op();
    if (done) {
      {
        std::lock_guard dl(done->mu);
        done->done = true;
      }
      done->cv.notify_all();
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
  busy_ = false;
  cv_.notify_all();
}

}  // namespace rc::keyboard
