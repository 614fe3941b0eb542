#pragma once
// A bounded first-in-first-out list with a one-slot hand-over channel. Producers Push without
// ever waiting; a consumer calls TryPop, which moves the head into OutputChannel when the slot is
// free, and then receives from OutputChannel.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::queue {

template <class T>
class Queue {
 public:
  // The predicate gets the waiting items and the caller's argument and returns
  // (index, not-found flag).
  template <class Arg>
  using Predicate = std::function<std::pair<std::size_t, bool>(std::span<const T>, const Arg&)>;

  Queue(std::size_t maxSize, std::shared_ptr<Channel<T>> outputChannel)
      : maxSize_(maxSize), OutputChannel(std::move(outputChannel)) {}

  // Appends the items in order, or drops all of them when the queue already holds maxSize.
  template <class... Items>
  void Push(Items&&... items) {
    std::lock_guard lock(mutex_);
    if (items_.size() >= maxSize_) return;
    (items_.push_back(std::forward<Items>(items)), ...);
  }

  // Offers the head to OutputChannel without waiting; the head stays when the slot is full.
  void TryPop() {
    std::lock_guard lock(mutex_);
    if (items_.empty() || !OutputChannel) return;
    if (OutputChannel->try_send(items_.front())) items_.erase(items_.begin());
  }

  // Removes the item the predicate names; the last waiting item takes its place.
  template <class Arg, class Pred>
  void Remove(Pred&& predicate, const Arg& argument) {
    std::lock_guard lock(mutex_);
    auto [index, notFound] = predicate(std::span<const T>(items_), argument);
    if (notFound || index >= items_.size()) return;
    if (index + 1 != items_.size()) items_[index] = std::move(items_.back());
    items_.pop_back();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
  const std::size_t maxSize_;

 public:
  const std::shared_ptr<Channel<T>> OutputChannel;
};

}  // namespace rc::queue
