#include "testing/x_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <string>

namespace rc::testing {
namespace {

TEST(XServer, AcceptsOnlyClientsWithTheCookie) {
  XServer server;
  setenv("XAUTHORITY", server.auth_file().c_str(), 1);
  xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
  EXPECT_EQ(xcb_connection_has_error(c), 0);
  const xcb_setup_t* setup = xcb_get_setup(c);
  EXPECT_EQ(xcb_setup_roots_iterator(setup).data->width_in_pixels, 1920);
  xcb_disconnect(c);

  setenv("XAUTHORITY", "/nonexistent", 1);
  c = xcb_connect(server.display().c_str(), nullptr);
  EXPECT_NE(xcb_connection_has_error(c), 0);
  xcb_disconnect(c);
  EXPECT_EQ(server.Run({"/usr/bin/xdpyinfo"}), 0);
}

// Tests kill servers outright; one that could not remove its socket and lock file must not keep
// its display number from later servers.
TEST(XServer, AKilledServerLeavesItsNumberFree) {
  std::string socket, lock;
  {
    XServer server;
    socket = "/tmp/.X11-unix/X" + std::to_string(server.number());
    lock = "/tmp/.X" + std::to_string(server.number()) + "-lock";
    ASSERT_TRUE(std::filesystem::exists(socket));
    ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

}  // namespace
}  // namespace rc::testing
