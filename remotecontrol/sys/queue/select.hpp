#pragma once
// Waiting on several channels at once, together with a stop token and an optional deadline.
//
//   Select sel;
//   sel.on(frames, [&](FrameList f) { ... });
//   sel.on(stop_requests, [&](bool) { ... });
//   switch (sel.wait(st, deadline)) { ... }
//
// wait() runs the handler of exactly one channel that had an item (the first ready one in the
// order of the on() calls) and returns Handled; closed and drained channels are never ready.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::queue {

enum class SelectResult { Handled, Stopped, TimedOut, AllClosed };

class Select {
 public:
  template <class T, class F>
  Select& on(Channel<T>& ch, F&& handler) {
    cases_.push_back(Case{
        &ch,
        [&ch, h = std::forward<F>(handler)]() mutable -> bool {
          auto v = ch.try_recv();
          if (!v) return false;
          h(std::move(*v));
          return true;
        },
        [&ch] { return ch.drained(); }});
    return *this;
  }

  SelectResult wait(std::stop_token st, std::optional<Clock::time_point> deadline = std::nullopt) {
    if (auto r = poll()) return *r;
    Waiter waiter;
    Registration reg(cases_, &waiter);
    for (;;) {
      if (auto r = poll()) return *r;
      if (st.stop_requested()) return SelectResult::Stopped;
      if (deadline && Clock::now() >= *deadline) return SelectResult::TimedOut;
      waiter.wait(st, deadline);
    }
  }

  template <class Rep, class Period>
  SelectResult wait_for(std::stop_token st, std::chrono::duration<Rep, Period> d) {
    return wait(st, Clock::now() + d);
  }

 private:
  struct Case {
    Selectable* channel;
    std::function<bool()> take;
    std::function<bool()> drained;
  };

  struct Registration {
    Registration(std::vector<Case>& cases, Waiter* w) : cases(cases), waiter(w) {
      for (auto& c : cases) c.channel->add_waiter(waiter);
    }
    ~Registration() {
      for (auto& c : cases) c.channel->remove_waiter(waiter);
    }
    std::vector<Case>& cases;
    Waiter* waiter;
  };

  std::optional<SelectResult> poll() {
    bool all_closed = !cases_.empty();
    for (auto& c : cases_) {
      if (c.take()) return SelectResult::Handled;
      if (!c.drained()) all_closed = false;
    }
    if (all_closed) return SelectResult::AllClosed;
    return std::nullopt;
  }

  std::vector<Case> cases_;
};

}  // namespace rc::queue
