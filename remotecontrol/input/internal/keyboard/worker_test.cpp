#include "remotecontrol/input/internal/keyboard/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace rc::keyboard {
namespace {

using namespace std::chrono_literals;

TEST(OpWorker, KeepsOrderAndRunsDelayedOperations) {
  OpWorker w;
  std::mutex mu;
  std::vector<int> seen;
  auto note = [&](int v) {
    return [&, v] {
      std::lock_guard l(mu);
      seen.push_back(v);
    };
  };
  std::promise<void> delayed;
  ASSERT_TRUE(w.RunAfter(1ms, [&] {
    note(99)();
    delayed.set_value();
  }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(w.Run(note(i), 10s), OpWorker::Result::Done);
  delayed.get_future().wait();
  std::lock_guard l(mu);
  std::vector<int> order;
  for (int v : seen)
    if (v != 99) order.push_back(v);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(seen.size(), 21u);
}

TEST(OpWorker, CallerGivesUpOnAHangingOperationAndLaterOnesStillRunInOrder) {
  OpWorker w(4);
  std::promise<void> unblock;
  auto gate = unblock.get_future().share();
  std::atomic<int> after{0};
  std::promise<void> started;
  EXPECT_EQ(w.Run([&started, gate] {
              started.set_value();
              gate.wait();
            }, 0ms),
            OpWorker::Result::TimedOut);
  started.get_future().wait();
  EXPECT_EQ(w.Run([&] { after = 1; }, 1ms), OpWorker::Result::TimedOut);
  // Room for four waiting operations, then refusals.
  for (int i = 0; i < 3; ++i) w.Run([] {}, 0ms);
  EXPECT_EQ(w.Run([] {}, 0ms), OpWorker::Result::Refused);
  unblock.set_value();
  OpWorker::Result last;
  while ((last = w.Run([&] { after = after + 1; }, 10s)) == OpWorker::Result::Refused) std::this_thread::yield();
  EXPECT_EQ(last, OpWorker::Result::Done);
  EXPECT_EQ(after.load(), 2);
  EXPECT_TRUE(w.Stop(10s));
  EXPECT_EQ(w.Run([] {}, 10s), OpWorker::Result::Refused);
}

}  // namespace
}  // namespace rc::keyboard
namespace rc::keyboard {
namespace {
// Delayed operations waiting for their time never crowd out immediate ones.
TEST(OpWorker, DelayedOperationsDoNotTakeTheRoomOfImmediateOnes) {
  OpWorker w(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(w.RunAfter(std::chrono::milliseconds(1), [&] { ++ran; }));
    EXPECT_EQ(w.Run([] {}, std::chrono::seconds(10)), OpWorker::Result::Done);
  }
  while (ran.load() < 100) std::this_thread::yield();
}
}  // namespace
}  // namespace rc::keyboard
