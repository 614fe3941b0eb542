#pragma once
// How a session went, told to the service: the timing record at the first image
// acknowledgement, the traffic of every minute, and the feature-usage reports.

#include <chrono>
#include <cstdint>
#include <string>

#include "remotecontrol/screen_sharing.hpp"
#include "remotecontrol/utils/params/params.hpp"

namespace rc::agent {

// Reports after this count are refused (and still counted).
inline constexpr int kPostLimit = 5;

struct FeatureReport {
  std::string webServer;   // host, perhaps with ":port"
  std::string sessionKey;  // secret
  std::string authKey;     // secret
  std::string featureId;
  std::string featureName;
};

// The report's address, every query value percent-encoded. Holds secrets: never log it.
std::string FeatureReportUrl(const FeatureReport& report);

// Posts one feature-usage report; the new count: `count` + 1 once a response arrived or the
// limit refused the report, `count` when the exchange failed before a response.
int postFeatureMonitor(const FeatureReport& report, int count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Marks the first acknowledgement at `now`; false when one was marked before.
bool MarkFirstAcknowledgement(params::SessionMonitoring& monitoring, const params::TimePoint& now);

struct MinuteStats {
  std::int64_t imageBytes = 0;
  std::int64_t fullImages = 0;
};
// Reads and clears the screen writer's counters, each in one step.
MinuteStats TakeMinuteStats(ScreenSharing& share);

}  // namespace rc::agent
