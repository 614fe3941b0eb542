/*
 * Exercises Channel's buffering, close, stop, deadline and rendezvous rules, then Select over
 * several channels and Ticker. Blocking cases run the other side on a jthread and use quiet
 * windows to show a call has not returned early; stress cases check every item arrives once and in
 * per-sender order.
 */
#include "remotecontrol/sys/queue/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "remotecontrol/sys/queue/select.hpp"
#include "remotecontrol/sys/queue/ticker.hpp"
#include "testing/wait.hpp"

namespace rc::queue {
namespace {

using namespace std::chrono_literals;

// Capacity 2: the third try_send is refused and its item lost; one receive frees a slot for 4, and
// items leave in the order they came.
TEST(Channel, TrySendDropsWhenFullAndKeepsOrder) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(ch.try_recv(), 1);
  EXPECT_TRUE(ch.try_send(4));
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), 4);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Channel, CloseDrainsThenEndsReceiversAndRefusesSenders) {
  Channel<int> ch(3);
  ch.try_send(7);
  ch.close();
  EXPECT_FALSE(ch.try_send(8));
  // After close, send returns false at once: has_room holds through closed_, then the closed_
  // check refuses the item; recv still hands out the queued 7 before giving nullopt.
  EXPECT_FALSE(ch.send(9, {}));
  EXPECT_EQ(ch.recv({}), 7);
  EXPECT_EQ(ch.recv({}), std::nullopt);
  EXPECT_TRUE(ch.drained());
}

TEST(Channel, StopEndsBlockedSendAndRecv) {
  Channel<int> full(1);
  full.try_send(1);
  Channel<int> empty(1);
  std::stop_source src;
  std::atomic<int> ended{0};
  std::jthread sender([&] {
    EXPECT_FALSE(full.send(2, src.get_token()));
    ++ended;
  });
  std::jthread receiver([&] {
    EXPECT_EQ(empty.recv(src.get_token()), std::nullopt);
    ++ended;
  });
  std::this_thread::sleep_for(testing::kQuietWindow);  // for an ending before the stop, which must not come
  EXPECT_EQ(ended.load(), 0);
  src.request_stop();
  sender.join();
  receiver.join();
  EXPECT_EQ(ended.load(), 2);
  // The stopped send dropped its item, so the full channel still holds only the 1.
  EXPECT_EQ(full.size(), 1u);
}

TEST(Channel, RecvHonoursDeadline) {
  Channel<int> ch(1);
  const auto start = Clock::now();
  EXPECT_EQ(ch.recv_for({}, 30ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Channel, RendezvousSendWaitsForReceiver) {
  Channel<int> ch(0);
  // try_send on capacity 0 needs more waiting receivers than queued items, and here both are 0.
  EXPECT_FALSE(ch.try_send(1)) << "nobody is receiving";
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.send(5, {}));
    sent = true;
  });
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a return before the taking, which must not come
  EXPECT_FALSE(sent.load()) << "a rendezvous send returns only once the item is taken";
  // recv counts itself as a waiting receiver, takes the item and raises received_ to the sender's
  // ticket, which releases send.
  EXPECT_EQ(ch.recv({}), 5);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, RendezvousSendWithdrawsItemWhenStopped) {
  Channel<int> ch(0);
  std::stop_source src;
  std::jthread sender([&] { EXPECT_FALSE(ch.send(5, src.get_token())); });
  std::this_thread::sleep_for(10ms);
  src.request_stop();
  sender.join();
  // Stopped while waiting for room or for a taker, send finds received_ below its ticket and
  // withdraws the item, so nothing is left to receive.
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

// Many producers and consumers; every item arrives exactly once and per-producer order holds.
TEST(ChannelStress, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 20000;
  Channel<std::pair<int, int>> ch(8);
  std::vector<std::vector<int>> seen(kProducers);
  std::mutex seen_mu;
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&](std::stop_token st) {
      std::vector<std::vector<int>> local(kProducers);
      while (auto v = ch.recv(st)) local[v->first].push_back(v->second);
      std::lock_guard lock(seen_mu);
      for (int p = 0; p < kProducers; ++p) {
        // Each consumer sees one producer's items in increasing order.
        EXPECT_TRUE(std::is_sorted(local[p].begin(), local[p].end()));
        seen[p].insert(seen[p].end(), local[p].begin(), local[p].end());
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send({p, i}, {}));
      });
    }
  }
  // The producers' scope already joined them, so no send sees the channel closed.
  // consumers.clear() requests stop and joins; after close recv's predicate is always true, so the
  // stop does not cut the drain short and each loop ends at nullopt.
  ch.close();
  consumers.clear();
  for (auto& s : seen) {
    // Sorting the merged items and comparing with 0..kPerProducer-1 shows every item arrived
    // exactly once, whichever consumer took it.
    std::sort(s.begin(), s.end());
    std::vector<int> want(kPerProducer);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(s, want);
  }
}

TEST(Select, RunsHandlerOfReadyChannel) {
  Channel<int> a(1);
  Channel<std::string> b(1);
  b.try_send("x");
  std::string got;
  Select sel;
  sel.on(a, [&](int) { got = "a"; }).on(b, [&](std::string s) { got = s; });
  EXPECT_EQ(sel.wait({}), SelectResult::Handled);
  EXPECT_EQ(got, "x");
  EXPECT_EQ(sel.wait_for({}, 10ms), SelectResult::TimedOut);
}

TEST(Select, WakesOnSendFromOtherThreadAndOnStop) {
  Channel<int> a(1), b(1);
  int got = 0;
  Select sel;
  sel.on(a, [&](int v) { got = v; }).on(b, [&](int v) { got = -v; });
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    b.try_send(3);
  });
  EXPECT_EQ(sel.wait({}), SelectResult::Handled);
  // b's handler negates the value, so -3 shows b's handler ran, not a's.
  EXPECT_EQ(got, -3);

  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    src.request_stop();
  });
  EXPECT_EQ(sel.wait(src.get_token()), SelectResult::Stopped);
}

TEST(Select, AllClosedWhenEveryChannelIsDrained) {
  Channel<int> a(1), b(1);
  a.try_send(1);
  a.close();
  b.close();
  int handled = 0;
  Select sel;
  sel.on(a, [&](int) { ++handled; }).on(b, [&](int) { ++handled; });
  EXPECT_EQ(sel.wait({}), SelectResult::Handled);
  // a's item is handled before its close counts; AllClosed comes only once both channels are
  // closed and empty.
  EXPECT_EQ(sel.wait({}), SelectResult::AllClosed);
  EXPECT_EQ(handled, 1);
}

TEST(Select, TakesFromRendezvousChannel) {
  Channel<int> ch(0);
  // A capacity-0 send returns true only after its item is taken, so this thread ends only once
  // Select has received the 9.
  std::jthread sender([&] { EXPECT_TRUE(ch.send(9, {})); });
  int got = 0;
  Select sel;
  sel.on(ch, [&](int v) { got = v; });
  EXPECT_EQ(sel.wait_for({}, testing::kPatience), SelectResult::Handled);
  EXPECT_EQ(got, 9);
}

TEST(SelectStress, NoLostWakeups) {
  constexpr int kItems = 20000;
  Channel<int> a(1), b(1);
  std::jthread pa([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(a.send(i, {}));
  });
  std::jthread pb([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(b.send(i, {}));
  });
  int na = 0, nb = 0;
  Select sel;
  sel.on(a, [&](int v) { EXPECT_EQ(v, na++); }).on(b, [&](int v) { EXPECT_EQ(v, nb++); });
  while (na + nb < 2 * kItems) ASSERT_EQ(sel.wait_for({}, testing::kPatience), SelectResult::Handled);
}

TEST(Ticker, DropsMissedTicks) {
  Ticker t(5ms);
  ASSERT_TRUE(testing::WaitUntil([&] { return t.ticks().size() > 0; }));
  std::this_thread::sleep_for(60ms);  // a dozen more ticks fall due
  // Only one tick waits however many were due.
  EXPECT_EQ(t.ticks().size(), 1u);
  EXPECT_TRUE(t.ticks().try_recv());
  // After the waiting tick is taken another still arrives, so dropped ticks do not stop the
  // ticker.
  EXPECT_TRUE(t.ticks().recv_for({}, testing::kPatience));
}

TEST(Ticker, ResetChangesIntervalAndStopEndsTicks) {
  Ticker t(10s);
  // A window for a tick, which must not come long before its interval.
  EXPECT_EQ(t.ticks().recv_for({}, testing::kQuietWindow), std::nullopt);
  t.reset(5ms);
  EXPECT_TRUE(t.ticks().recv_for({}, testing::kPatience));
  t.stop();
  // Clears a tick that may have been queued before the stop, so only a tick sent after it can fail
  // the check.
  t.ticks().try_recv();
  std::this_thread::sleep_for(testing::kQuietWindow);  // for a tick after the stop, which must not come
  EXPECT_EQ(t.ticks().try_recv(), std::nullopt);
}

}  // namespace
}  // namespace rc::queue
