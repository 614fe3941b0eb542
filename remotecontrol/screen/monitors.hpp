#pragma once
// Monitor discovery through RandR, with one monitor covering the root as the fallback.

#include <xcb/xcb.h>

#include <vector>

#include "remotecontrol/screen/screen.hpp"
#include "remotecontrol/screen/x_connection.hpp"

namespace rc::screen {

// Also selects structure and substructure notification on the root (configure events for the
// window watcher) and RandR screen-change notification, when RandR answers.
std::vector<Monitor> DiscoverMonitors(const XConnection& c, const xcb_screen_t& root);

}  // namespace rc::screen
