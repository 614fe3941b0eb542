#include "remotecontrol/desktop_facts.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace rc::agent {
namespace {

using namespace std::chrono_literals;

DesktopFacts Facts(const std::string& wm) {
  DesktopFacts f;
  f.deskEnvLine = "DESK_ENV " + wm;
  f.callSupport = "TRUE";
  f.callSupportKnown = true;
  return f;
}

bool Finish(DesktopFactsStore& store, DesktopFacts facts) {
  std::size_t waiting = 0;
  return store.Finish(std::move(facts), waiting);
}

TEST(DesktopFacts, AChangeDuringALearningIsLearntOnceMore) {
  DesktopFactsStore store;
  EXPECT_EQ(store.Get({}, 0ms).deskEnvLine.has_value(), false) << "nothing learnt, nothing running";
  ASSERT_TRUE(store.Begin());
  EXPECT_FALSE(store.Begin()) << "one learning at a time";
  EXPECT_FALSE(store.Begin());
  EXPECT_FALSE(Finish(store, Facts("old"))) << "a display change came meanwhile: learn again";
  EXPECT_EQ(store.Get({}, 0ms).deskEnvLine, "DESK_ENV old") << "what is known is served meanwhile";
  EXPECT_FALSE(store.Begin()) << "the second round still runs";
  EXPECT_FALSE(Finish(store, Facts("mid")));
  EXPECT_TRUE(Finish(store, Facts("new")));
  EXPECT_EQ(store.Get({}, 0ms).deskEnvLine, "DESK_ENV new");
  EXPECT_TRUE(store.Begin()) << "free again";
}

TEST(DesktopFacts, TheFirstTechnicianWaitsForTheFirstLearningOnly) {
  DesktopFactsStore store;
  ASSERT_TRUE(store.Begin());
  std::jthread learner([&] {
    std::this_thread::sleep_for(50ms);
    Finish(store, Facts("wm"));
  });
  EXPECT_EQ(store.Get({}, 20s).deskEnvLine, "DESK_ENV wm");
  learner.join();

  // A stop ends the wait at once.
  DesktopFactsStore pending;
  ASSERT_TRUE(pending.Begin());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(pending.Get(stop.get_token(), 20s).deskEnvLine.has_value());
}

// Technicians who arrive while the browser's answer is not known wait for one query, made by the
// first of them or by a learning already under way, and each is told its answer.
TEST(DesktopFacts, TechniciansWaitForOneQueryOfTheBrowser) {
  DesktopFactsStore store;
  ASSERT_TRUE(store.Begin());
  std::size_t waiting = 9;
  EXPECT_TRUE(store.Finish(DesktopFacts{}, waiting)) << "the browser could not be asked";
  EXPECT_EQ(waiting, 0u);

  auto first = store.CallSupportFor({}, 0ms);
  EXPECT_FALSE(first.answer);
  EXPECT_TRUE(first.ask) << "the first to arrive asks again";
  auto second = store.CallSupportFor({}, 0ms);
  EXPECT_FALSE(second.answer);
  EXPECT_FALSE(second.ask) << "one query at a time";
  EXPECT_EQ(store.Answered("FALSE", false), 2u) << "both are told the new answer";
  EXPECT_TRUE(store.CallSupportFor({}, 0ms).ask) << "it failed again: the next one asks again";

  // A learning under way is that query: the technician waits for it.
  EXPECT_EQ(store.Answered("FALSE", false), 1u);
  ASSERT_TRUE(store.Begin());
  auto during = store.CallSupportFor({}, 0ms);
  EXPECT_FALSE(during.answer);
  EXPECT_FALSE(during.ask);
  EXPECT_TRUE(store.Finish(Facts("wm"), waiting));
  EXPECT_EQ(waiting, 1u);

  // A real answer is kept: nobody asks again.
  auto later = store.CallSupportFor({}, 0ms);
  EXPECT_EQ(later.answer, "TRUE");
  EXPECT_FALSE(later.ask);
  EXPECT_EQ(store.Answered("TRUE", true), 0u);
}

}  // namespace
}  // namespace rc::agent
