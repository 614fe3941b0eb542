#pragma once
// What one screen writer task keeps for itself while it runs.

#include <chrono>
#include <memory>
#include <stop_token>

#include "remotecontrol/input/input.hpp"
#include "remotecontrol/screen/capturer/capturer.hpp"
#include "remotecontrol/screen_sharing.hpp"
#include "remotecontrol/sys/process/process.hpp"
#include "remotecontrol/sys/queue/ticker.hpp"

namespace rc::agent {

struct WriterState {
  enum class AckWait { None, Waiting, Forced };

  explicit WriterState(const WriterTiming& timing)
      : frameInterval(timing.frameInterval),
        frameTicker(timing.frameInterval),
        cursorTicker(timing.cursorTick),
        pacingTicker(timing.pacingTick) {}

  WriterQueues queues;
  std::chrono::milliseconds frameInterval;
  queue::Ticker frameTicker;
  queue::Ticker cursorTicker;
  queue::Ticker pacingTicker;
  std::unique_ptr<process::Proc> sampler;
  // Ends the capture task, the acknowledgement waiter and the input readers of this writer.
  std::stop_source captureContext;
  std::shared_ptr<queue::Channel<screen::Rectangle>> rects = std::make_shared<queue::Channel<screen::Rectangle>>(1);
  input::Signal block = std::make_shared<queue::Channel<bool>>(1);
  input::Signal unblock = std::make_shared<queue::Channel<bool>>(1);
  std::unique_ptr<capturer::CaptureLoop> capture;
  AckWait ackWait = AckWait::None;
  bool fullImage = true;
  screen::ScreenPtr screen;
  screen::Point lastPointer{0, 0};
};

}  // namespace rc::agent
