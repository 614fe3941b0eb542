/*
 * Checks that a bare X server with no window manager running yields an error, not a DESK_ENV line.
 */
#include <gtest/gtest.h>

#include "remotecontrol/protocol/desktop_env.hpp"
#include "testing/x_server.hpp"

namespace rc::protocol {
namespace {

TEST(GetDesktopEnv, NoWindowManagerGivesNoLine) {
  rc::testing::XServer x;
  auto line = GetDesktopEnv(x.display(), x.auth_file());
  EXPECT_FALSE(line.has_value());
}

}  // namespace
}  // namespace rc::protocol
