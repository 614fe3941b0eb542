#include "testing/x_server.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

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

}  // namespace
}  // namespace rc::testing
