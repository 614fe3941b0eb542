#pragma once
// The window manager's name for the viewer, read with xprop from the root window.

#include <expected>
#include <stop_token>
#include <string>

#include "remotecontrol/protocol/encoder.hpp"

namespace rc::protocol {

// "DESK_ENV" followed by the text between the first and second "=" of the xprop output. The
// display and its authority file are handed to the command, never taken from our environment.
std::expected<std::string, std::string> GetDesktopEnv(const std::string& display,
                                                      const std::string& xauthority,
                                                      std::stop_token stop = {},
                                                      const std::string& shell = "bash");

}  // namespace rc::protocol
