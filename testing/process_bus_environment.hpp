#pragma once
// Makes the private bus of ProcessBus() the test program's system bus before its first test, while
// no test has started a thread that could read the environment as it changes.

#include <gtest/gtest.h>

#include "testing/dbus_fixture.hpp"

namespace rc::testing {

class ProcessBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ProcessBus(); }
};

inline const bool kProcessBusFromTheStart = (::testing::AddGlobalTestEnvironment(new ProcessBusEnvironment), true);

}  // namespace rc::testing
