#include "remotecontrol/writer_state.hpp"

#include <gtest/gtest.h>

namespace rc::agent {
namespace {

using namespace std::chrono_literals;
using Tick = WriterState::Tick;

TEST(WriterTick, DeadlinesStayOnTheirGridAndLateTicksAreServedOnce) {
  const queue::Clock::time_point t0{};
  Tick tick(50ms, t0);
  EXPECT_FALSE(tick.Due(t0 + 49ms));
  EXPECT_TRUE(tick.Due(t0 + 53ms));  // served a little late: the next deadline stays at 100
  EXPECT_EQ(tick.due, t0 + 100ms);
  EXPECT_FALSE(tick.Due(t0 + 99ms));
  EXPECT_TRUE(tick.Due(t0 + 230ms));  // 100, 150 and 200 overrun: one tick, then 250
  EXPECT_EQ(tick.due, t0 + 250ms);
  EXPECT_FALSE(tick.Due(t0 + 240ms));
}

// Frame and cursor ticks started together fall due at the same instant every 150 ms, so one
// wake-up of the writer serves both.
TEST(WriterTick, FrameAndCursorTicksShareWakeUps) {
  WriterTiming timing;
  const queue::Clock::time_point t0{};
  WriterState w(timing, t0);
  int wakeups = 0, frames = 0, cursors = 0;
  for (auto now = t0; now < t0 + 1500ms;) {
    now = std::min(w.frameTicker.due, w.cursorTicker.due);
    ++wakeups;
    frames += w.frameTicker.Due(now) ? 1 : 0;
    cursors += w.cursorTicker.Due(now) ? 1 : 0;
  }
  EXPECT_EQ(frames, 30);
  EXPECT_EQ(cursors, 20);
  EXPECT_EQ(wakeups, 40);
}

}  // namespace
}  // namespace rc::agent
