#pragma once
// The short-lived tasks the agent starts on the side (the screen writer, its acknowledgement
// waiter, restarts, one-line senders). Each one watches the session's stop token; the group
// joins finished tasks as new ones start and joins the rest when the agent goes away.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace rc::agent {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  template <class F>
  void Spawn(F&& task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    ReapLocked();
    tasks_.push_back(Task{std::jthread([done, task = std::forward<F>(task)]() mutable {
                            task();
                            done->store(true);
                          }),
                          done});
  }

  // Tasks that have not finished yet.
  std::size_t Running() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
    return n;
  }

  // Joins every task, also those that tasks start while this runs.
  void JoinAll() {
    for (;;) {
      std::list<Task> batch;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        batch.swap(tasks_);
      }
      for (auto& t : batch) {
        if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
      }
      batch.clear();  // joins
    }
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace rc::agent
