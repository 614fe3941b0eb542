#pragma once
// What one screen writer task keeps for itself while it runs.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "remotecontrol/input/input.hpp"
#include "remotecontrol/screen/capturer/capturer.hpp"
#include "remotecontrol/screen_sharing.hpp"
#include "remotecontrol/sys/process/process.hpp"
#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::agent {

struct WriterState {
  enum class AckWait { None, Waiting, Forced };

  // The tickers start together, so that their deadlines coincide where their intervals allow
  // (the 50 ms frame and 75 ms cursor ticks every 150 ms) and one wake-up serves both.
  explicit WriterState(const WriterTiming& timing, queue::Clock::time_point start = queue::Clock::now())
      : frameTicker(timing.frameInterval, start),
        cursorTicker(timing.cursorTick, start),
        pacingTicker(timing.pacingTick, start) {}

  // A periodic deadline served by the writer's own wait, so a tick costs no thread of its own.
  // Deadlines stay on their grid (start + n intervals); a tick that comes late is served once
  // and the ones it overran are dropped, not served in a burst.
  struct Tick {
    Tick(std::chrono::milliseconds every, queue::Clock::time_point start) : interval(every), due(start + every) {}
    bool Due(queue::Clock::time_point now) {
      if (now < due) return false;
      due = interval.count() > 0 ? due + interval * (1 + (now - due) / interval) : now;
      return true;
    }
    void Reset(std::chrono::milliseconds every) {
      interval = every;
      due = queue::Clock::now() + every;
    }
    std::chrono::milliseconds interval;
    queue::Clock::time_point due;
  };

  WriterQueues queues;
  Tick frameTicker;
  Tick cursorTicker;
  Tick pacingTicker;
  std::unique_ptr<process::Proc> sampler;
  // Ends the capture task, the acknowledgement waiter and the input readers of this writer.
  std::stop_source captureContext;
  std::shared_ptr<queue::Channel<screen::Rectangle>> rects = std::make_shared<queue::Channel<screen::Rectangle>>(1);
  input::Signal block = std::make_shared<queue::Channel<bool>>(1);
  input::Signal unblock = std::make_shared<queue::Channel<bool>>(1);
  std::unique_ptr<capturer::CaptureLoop> capture;
  AckWait ackWait = AckWait::None;
  // A pause request the writer has taken and the pause step at the top of its loop has yet to
  // serve.
  std::optional<int> pause;
  bool fullImage = true;
  screen::ScreenPtr screen;
  screen::Point lastPointer{0, 0};
};

}  // namespace rc::agent
