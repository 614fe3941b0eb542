#pragma once
// Codes shared across the agent and the session's timing record.

#include <nlohmann/json.hpp>

#include <string>

#include "internal/commonutils/settings.hpp"
#include "remotecontrol/utils/params/time_text.hpp"

namespace rc::params {

// A mouse button of a viewer's command.
enum class Button : int { None = 0, Left = 1, Right = 2, Middle = 3 };

// The X button number of a viewer's button (left 1, middle 2, right 3), 0 for none.
constexpr int XButton(Button b) {
  switch (b) {
    case Button::Left: return 1;
    case Button::Right: return 3;
    case Button::Middle: return 2;
    default: return 0;
  }
}

// A feature switch's state.
enum class Status : int { NotSet = 0, Disabled = 1, Enabled = 2 };

struct TimeStamp {
  TimePoint L1;  // the join launch time; not written
  std::string M1;
  std::string M2;
  std::string M3;
  std::string M4;
  std::string M5;
  std::string M6;
  double M7 = 0;
  double M8 = 0;
  bool Ok = false;  // not written
  std::string M9;
  std::string M10;
  double M11 = 0;
};

struct Detail {
  std::string DownloadServer;
  std::string DownloadTime;
  std::string SessionConnectionInfo;
};

struct SessionMonitoring {
  TimeStamp TimeStamps;
  Detail Details;

  nlohmann::ordered_json ToJson() const;
  // Compact JSON in field order.
  std::string Marshal() const;
};

// Starts the record from the launch times the launcher put into the settings.
SessionMonitoring GetTimeStamp(const commonutils::SettingsJson& settings);

}  // namespace rc::params
