#pragma once
// Points in time and their two text forms: the asctime layout ("Fri Jun 16 09:05:01 2023") and
// the long form with zone ("2023-06-16 09:05:01 +0000 UTC", for a clock reading followed by
// " m=+<seconds since start>").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rc::params {

struct TimePoint {
  // Nanoseconds since 0001-01-01 00:00:00 UTC; 0 is the zero time.
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};
  bool zero = true;
  int offset_seconds = 0;     // east of UTC
  std::string zone = "UTC";   // the zone's name
  std::optional<std::chrono::nanoseconds> monotonic;  // set for clock readings

  bool IsZero() const { return zero; }
};

// The current time in the local zone, with its monotonic reading.
TimePoint Now();
// Reads the asctime layout as a UTC time; nothing when the text does not read or lies outside
// the years a point in time can hold (1677 to 2262).
std::optional<TimePoint> ParseAsctime(std::string_view text);
// later - earlier in seconds, without the overflow of a nanosecond difference of distant times.
double SecondsBetween(const TimePoint& earlier, const TimePoint& later);

std::string LongForm(const TimePoint& t);
std::string AsctimeForm(const TimePoint& t);

}  // namespace rc::params
