#pragma once
// Records owned by other folders that the protocol reads. They are kept minimal here so that the
// builders and parsers compile on their own; each is meant to become a using-declaration of the
// owning folder's type once that lands.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "remotecontrol/screen/monitor.hpp"

namespace rc::protocol {

using screen::Monitor;
using screen::MonitorID;
using screen::Point;
using screen::Rectangle;

// Feature or monitor state: 0 not yet set, 1 disabled, 2 enabled.
using Status = int;
inline constexpr Status kStatusNotSet = 0;
inline constexpr Status kStatusDisabled = 1;
inline constexpr Status kStatusEnabled = 2;

// Mouse button: 0 none, 1 left, 2 right, 3 middle.
using Button = int;
inline constexpr Button kButtonNone = 0;
inline constexpr Button kButtonLeft = 1;
inline constexpr Button kButtonRight = 2;
inline constexpr Button kButtonMiddle = 3;

// What the handshake reads from the settings file.
struct SettingsJson {
  std::string Key;
  std::string ClientID;
  std::string Group;
};

// Distribution details as the common utilities read them.
struct LsbDetails {
  std::string distributor_id;
  std::string description;
  std::string release;
  std::string arch;
  bool is_debian = false;
};

// What the handshake reads from the common utilities record.
struct Commonutilities {
  std::vector<std::string> QuickLaunchOpts;
  // Reads the distribution details; absent gives empty details.
  std::function<LsbDetails()> ReadLSBDetails;
};

}  // namespace rc::protocol
