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
  return f;
}

TEST(DesktopFacts, AChangeDuringALearningIsLearntOnceMore) {
  DesktopFactsStore store;
  EXPECT_EQ(store.Get({}, 0ms).deskEnvLine.has_value(), false) << "nothing learnt, nothing running";
  ASSERT_TRUE(store.Begin());
  EXPECT_FALSE(store.Begin()) << "one learning at a time";
  EXPECT_FALSE(store.Begin());
  EXPECT_FALSE(store.Finish(Facts("old"))) << "a display change came meanwhile: learn again";
  EXPECT_EQ(store.Get({}, 0ms).deskEnvLine, "DESK_ENV old") << "what is known is served meanwhile";
  EXPECT_FALSE(store.Begin()) << "the second round still runs";
  EXPECT_FALSE(store.Finish(Facts("mid")));
  EXPECT_TRUE(store.Finish(Facts("new")));
  EXPECT_EQ(store.Get({}, 0ms).deskEnvLine, "DESK_ENV new");
  EXPECT_TRUE(store.Begin()) << "free again";
}

TEST(DesktopFacts, TheFirstTechnicianWaitsForTheFirstLearningOnly) {
  DesktopFactsStore store;
  ASSERT_TRUE(store.Begin());
  std::jthread learner([&] {
    std::this_thread::sleep_for(50ms);
    store.Finish(Facts("wm"));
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

}  // namespace
}  // namespace rc::agent
