#pragma once
// Bounded channels between tasks.
//
// A Channel<T> holds at most `capacity` items. try_send drops the item when the channel is full,
// send waits for room but ends when its stop token is stopped, recv waits for an item, a stop or
// a deadline. A channel of capacity 0 is a rendezvous: send returns once a receiver has taken the
// item. close() wakes every waiter; receivers still drain what was queued before the close.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace rc::queue {

using Clock = std::chrono::steady_clock;

// Woken by every channel it is registered with when that channel changes state.
class Waiter {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      signalled_ = true;
    }
    cv_.notify_all();
  }
  // Returns false when stopped or the deadline passed without a notification.
  bool wait(std::stop_token st, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    bool got;
    if (deadline) {
      got = cv_.wait_until(lock, st, *deadline, [&] { return signalled_; });
    } else {
      got = cv_.wait(lock, st, [&] { return signalled_; });
    }
    signalled_ = false;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool signalled_ = false;
};

// The type-independent face of a channel, used by Select.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void add_waiter(Waiter* w) = 0;
  virtual void remove_waiter(Waiter* w) = 0;
};

template <class T>
class Channel final : public Selectable {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Enqueues without waiting. False when the channel is full or closed (the item is dropped).
  // On a rendezvous channel it succeeds only while a receiver is waiting for an item.
  bool try_send(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_receivers_ <= items_.size()) return false;
    } else if (items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(std::move(value));
    ++sent_;
    notify_locked(lock);
    return true;
  }

  // Waits for room. False when stopped, past the deadline or closed (the item is dropped).
  bool send(T value, std::stop_token st, std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    auto has_room = [&] {
      return closed_ || (capacity_ == 0 ? items_.empty() : items_.size() < capacity_);
    };
    if (!wait_locked(lock, st, deadline, has_room) || closed_) return false;
    items_.push_back(std::move(value));
    const std::uint64_t ticket = ++sent_;
    notify_locked(lock);
    if (capacity_ != 0) return true;
    // Rendezvous: wait until a receiver has taken this very item.
    auto taken = [&] { return received_ >= ticket || closed_; };
    if (wait_locked(lock, st, deadline, taken) && received_ >= ticket) return true;
    // Nobody took it: withdraw it if it is still there.
    if (received_ < ticket && !items_.empty()) {
      items_.pop_back();
      --sent_;
      notify_locked(lock);
    }
    return false;
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mu_);
    return pop_locked(lock);
  }

  // Waits for an item. Empty when stopped, past the deadline, or closed and drained.
  std::optional<T> recv(std::stop_token st, std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    notify_locked(lock);  // a rendezvous sender may now hand over
    bool ready = wait_locked(lock, st, deadline, [&] { return !items_.empty() || closed_; });
    --waiting_receivers_;
    if (!ready) return std::nullopt;
    return pop_locked(lock);
  }

  template <class Rep, class Period>
  std::optional<T> recv_for(std::stop_token st, std::chrono::duration<Rep, Period> d) {
    return recv(st, Clock::now() + d);
  }

  void close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    notify_locked(lock);
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Closed with nothing left to receive.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  void add_waiter(Waiter* w) override {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
    if (capacity_ == 0) ++waiting_receivers_;
  }
  void remove_waiter(Waiter* w) override {
    std::lock_guard lock(mu_);
    std::erase(waiters_, w);
    if (capacity_ == 0) --waiting_receivers_;
  }

 private:
  template <class Pred>
  bool wait_locked(std::unique_lock<std::mutex>& lock, std::stop_token& st,
                   const std::optional<Clock::time_point>& deadline, Pred pred) {
    if (deadline) return cv_.wait_until(lock, st, *deadline, pred);
    return cv_.wait(lock, st, pred);
  }

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    ++received_;
    notify_locked(lock);
    return value;
  }

  void notify_locked(std::unique_lock<std::mutex>&) {
    cv_.notify_all();
    for (Waiter* w : waiters_) w->notify();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::vector<Waiter*> waiters_;
  std::size_t waiting_receivers_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  bool closed_ = false;
};

}  // namespace rc::queue
