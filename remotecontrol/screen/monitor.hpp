#pragma once
// A monitor as the screen source reports it, and its index.

#include <string>

#include "remotecontrol/image/geometry.hpp"

namespace rc::screen {

using image::Point;
using image::Rectangle;

// 0-based index of a monitor in a Screen's monitor list (the wire counts from 1).
using MonitorID = int;

struct Monitor {
  Rectangle Resolution;      // the monitor's area on the root window
  bool IsMonitored = false;  // the viewer asked to hear about changes here (agent core)
  bool IsLive = false;       // shown live; true when discovered
  bool IsShared = false;     // the shared (main) monitor (agent core)
  friend bool operator==(const Monitor&, const Monitor&) = default;
};
std::string log_text(const Monitor& m);

}  // namespace rc::screen
