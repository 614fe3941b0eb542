/*
 * Acts as a person at the machine's own keyboard and mouse. The constructor adds a second master
 * device pair named "Local", connects with the server's Xauthority cookie and finds the ids of the
 * pair's pointer and keyboard. It makes that pointer this client's pointer and focuses the given
 * window for that keyboard. Key, Move and Click then inject XTEST events over the same connection,
 * so they arrive as if from the Local devices.
 */
#include "testing/x_local_user.hpp"

#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "internal/commonutils/xauth/xauthority.hpp"

namespace rc::testing {

XLocalUser::XLocalUser(const XServer& server, std::uint32_t focus) {
  // xinput names the new pair "Local pointer" and "Local keyboard"; the loop below searches for
  // exactly those names.
  if (server.Run({"/usr/bin/xinput", "create-master", "Local"}) != 0) throw std::runtime_error("xinput create-master");
  auto cookie = commonutils::xauth::ReadXauthCookie(server.auth_file(), server.display());
  if (!cookie) throw std::runtime_error("no cookie");
  xcb_auth_info_t auth{static_cast<int>(cookie->name.size()), cookie->name.data(),
                       static_cast<int>(cookie->data.size()), cookie->data.data()};
  c_ = xcb_connect_to_display_with_auth_info(server.display().c_str(), &auth, nullptr);
  if (xcb_connection_has_error(c_)) throw std::runtime_error("local user cannot connect");
  // Asking for all devices includes both masters and slaves.
  auto* reply = xcb_input_xi_query_device_reply(c_, xcb_input_xi_query_device(c_, XCB_INPUT_DEVICE_ALL), nullptr);
  if (reply == nullptr) throw std::runtime_error("XIQueryDevice");
  int pointer = -1, keyboard = -1;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem; xcb_input_xi_device_info_next(&it)) {
    const std::string name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
    if (name == "Local pointer") pointer = it.data->deviceid;
    if (name == "Local keyboard") keyboard = it.data->deviceid;
  }
  std::free(reply);
  if (pointer < 0 || keyboard < 0) throw std::runtime_error("no Local master");
  // XTEST requests of this client now go through the Local master's own XTEST devices.
  std::free(xcb_request_check(c_, xcb_input_xi_set_client_pointer_checked(c_, XCB_NONE, pointer)));
  // Only the Local keyboard's focus moves to `focus`; the other masters keep theirs.
  std::free(xcb_request_check(c_, xcb_input_xi_set_focus_checked(c_, focus, XCB_CURRENT_TIME, keyboard)));
}

XLocalUser::~XLocalUser() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

void XLocalUser::Fake(std::uint8_t type, std::uint8_t detail, int x, int y) {
  // Each request is checked, so it waits for the server to process it before the next event is
  // sent; any error reply is freed without being reported. A motion event with detail 0 places the
  // pointer at absolute root coordinates.
  std::free(xcb_request_check(c_, xcb_test_fake_input_checked(c_, type, detail, XCB_CURRENT_TIME, XCB_NONE,
                                                              static_cast<std::int16_t>(x),
                                                              static_cast<std::int16_t>(y), 0)));
}

void XLocalUser::Key(std::uint8_t keycode) {
  Fake(XCB_KEY_PRESS, keycode);
  Fake(XCB_KEY_RELEASE, keycode);
}

void XLocalUser::Move(int x, int y) { Fake(XCB_MOTION_NOTIFY, 0, x, y); }

void XLocalUser::Click(std::uint8_t button) {
  Fake(XCB_BUTTON_PRESS, button);
  Fake(XCB_BUTTON_RELEASE, button);
}

}  // namespace rc::testing
