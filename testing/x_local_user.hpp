#pragma once
// A local user at the test X server: a master device pair of its own ("Local pointer", "Local
// keyboard", made with `xinput create-master`), driven through XTEST on that master, so that its
// input arrives on devices that are not the server's core ones.

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

#include "testing/x_server.hpp"

namespace rc::testing {

class XLocalUser {
 public:
  // Creates the master devices; the keyboard focus of the new keyboard goes to `focus`.
  XLocalUser(const XServer& server, std::uint32_t focus);
  ~XLocalUser();
  XLocalUser(const XLocalUser&) = delete;
  XLocalUser& operator=(const XLocalUser&) = delete;

  void Key(std::uint8_t keycode);  // press and release
  void Move(int x, int y);
  void Click(std::uint8_t button);

 private:
  void Fake(std::uint8_t type, std::uint8_t detail, int x = 0, int y = 0);
  xcb_connection_t* c_ = nullptr;
};

}  // namespace rc::testing
