#pragma once
// The screen's geometry records under the names the protocol's builders and parsers use.

#include "remotecontrol/screen/monitor.hpp"

namespace rc::protocol {

using screen::Monitor;
using screen::MonitorID;
using screen::Point;
using screen::Rectangle;

}  // namespace rc::protocol
