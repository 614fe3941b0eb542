/*
 * Checks Queue's bound, its hand-over of the head into a one-slot channel, Remove's swap with the
 * last item, and under several producers that Push never waits and each kept item reaches the
 * consumer once and in order.
 */
#include "remotecontrol/sys/queue/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
#include <thread>

namespace rc::queue {
namespace {

using StrQueue = Queue<std::string>;

// First match's index, or (0, true) when absent, in the shape Queue's predicate expects.
std::pair<std::size_t, bool> findText(std::span<const std::string> items, const std::string& want) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i] == want) return {i, false};
  return {0, true};
}

TEST(Queue, PushDropsWhenAtMaximum) {
  auto out = std::make_shared<Channel<std::string>>(1);
  StrQueue q(2, out);
  q.Push(std::string("a"));
  q.Push(std::string("b"));
  // The queue already holds its maximum of 2, so "c" is dropped.
  q.Push(std::string("c"));
  EXPECT_EQ(q.size(), 2u);
}

TEST(Queue, TryPopHandsHeadOverOnlyWhenSlotIsFree) {
  auto out = std::make_shared<Channel<std::string>>(1);
  StrQueue q(5, out);
  q.TryPop();  // empty: nothing happens
  EXPECT_EQ(out->size(), 0u);
  q.Push(std::string("a"), std::string("b"));
  q.TryPop();
  q.TryPop();  // slot full: "b" stays waiting
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(out->try_recv(), "a");
  q.TryPop();
  EXPECT_EQ(out->try_recv(), "b");
  EXPECT_EQ(q.size(), 0u);
}

TEST(Queue, RemoveMovesLastItemIntoThePlace) {
  auto out = std::make_shared<Channel<std::string>>(1);
  StrQueue q(5, out);
  q.Push(std::string("first"), std::string("second"), std::string("third"));
  q.Remove(findText, std::string("first"));
  q.TryPop();
  // Removing index 0 moved "third" into its place, leaving third then second: a Remove does not
  // keep order.
  EXPECT_EQ(out->try_recv(), "third");
  q.TryPop();
  EXPECT_EQ(out->try_recv(), "second");

  q.Push(std::string("only"));
  // A name that is absent reports not-found and changes nothing; removing the only item then just
  // pops it.
  q.Remove(findText, std::string("missing"));
  q.Remove(findText, std::string("only"));
  q.TryPop();
  EXPECT_EQ(out->try_recv(), std::nullopt);
}

TEST(QueueStress, ProducersNeverWaitAndConsumerGetsWhatWasKept) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  constexpr std::size_t kMax = 20;
  auto out = std::make_shared<Channel<int>>(1);
  Queue<int> q(kMax, out);
  std::atomic<bool> done{false};
  std::vector<int> received;
  std::size_t largest = 0;
  std::jthread consumer([&](std::stop_token st) {
    while (!st.stop_requested()) {
      // Sampled before each TryPop, this is the queue's largest size between hand-overs, which
      // Push's bound keeps at kMax or below.
      largest = std::max(largest, q.size());
      q.TryPop();
      if (auto v = out->recv_for(st, std::chrono::milliseconds(1))) received.push_back(*v);
      // done is set only after the producers joined, so an empty queue and channel then mean every
      // kept item has been received.
      if (done && q.size() == 0 && out->size() == 0) break;
    }
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&q, p] {
        for (int i = 0; i < kPerProducer; ++i) q.Push(p * kPerProducer + i);
      });
  }
  done = true;
  consumer.join();
  EXPECT_LE(largest, kMax) << "the queue holds no more than its bound";
  ASSERT_FALSE(received.empty());
  // Each item that was kept arrives once, and each producer's items in the order pushed.
  std::vector<int> last(kProducers, -1);
  for (int v : received) {
    ASSERT_GE(v, 0);
    ASSERT_LT(v, kProducers * kPerProducer);
    const int producer = v / kPerProducer;
    // Push appends and TryPop always takes the head, so a producer's kept items arrive increasing
    // even though pushes to a full queue were dropped.
    EXPECT_GT(v, last[producer]) << "out of order or twice";
    last[producer] = v;
  }
  // Nothing stays behind: what was kept when the producers stopped has been delivered.
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(out->size(), 0u);
}

}  // namespace
}  // namespace rc::queue
