#pragma once
// Makes the private bus of ProcessBus() the test program's system bus before its first test, while
// no test has started a thread that could read the environment as it changes.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <utility>

#include "testing/dbus_fixture.hpp"

namespace rc::testing {

class ProcessBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ProcessBus(); }
};

inline const bool kProcessBusFromTheStart = (::testing::AddGlobalTestEnvironment(new ProcessBusEnvironment), true);

// Makes the user `uid` (named `name`) the one of the active login session of seat0, on the private
// system bus, with its session on the X display `display` (none when empty); uid 0 is root's own
// session. None with an empty name.
inline void ActivateLocalUser(uid_t uid, const std::string& name, const std::string& display = "") {
  auto& bus = ProcessBus();
  ASSERT_TRUE(bus.SystemBusIsPrivate()) << "refusing to run against a real system bus";
  bus.ActivateUser(uid, name, display);
}

// The local user is `name` (uid `uid`, its session on `display`) until this goes, then root again,
// its session on `rootsDisplay`: the desktop user of an agent that runs as root, as the tests run it.
class LocalUserUntilScopeEnd {
 public:
  LocalUserUntilScopeEnd(uid_t uid, const std::string& name, const std::string& display = "",
                         std::string rootsDisplay = "")
      : rootsDisplay_(std::move(rootsDisplay)) {
    ActivateLocalUser(uid, name, display);
  }
  ~LocalUserUntilScopeEnd() { ActivateLocalUser(0, "root", rootsDisplay_); }
  LocalUserUntilScopeEnd(const LocalUserUntilScopeEnd&) = delete;
  LocalUserUntilScopeEnd& operator=(const LocalUserUntilScopeEnd&) = delete;

 private:
  std::string rootsDisplay_;
};

// Root's own login session, on the X display `display` (none when empty), is the active one until
// this goes, then none: an agent run as root, as the tests run it, acts for the local user with
// root's rights.
class RootSessionUntilScopeEnd {
 public:
  explicit RootSessionUntilScopeEnd(const std::string& display = "") { ActivateLocalUser(0, "root", display); }
  ~RootSessionUntilScopeEnd() { ActivateLocalUser(0, ""); }
  RootSessionUntilScopeEnd(const RootSessionUntilScopeEnd&) = delete;
  RootSessionUntilScopeEnd& operator=(const RootSessionUntilScopeEnd&) = delete;
};

}  // namespace rc::testing
