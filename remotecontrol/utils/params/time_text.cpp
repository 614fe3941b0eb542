/*
 * Converts between TimePoint and two texts. The asctime layout is read and written, and a long
 * form with offset, zone and an optional monotonic reading is written only. ParseAsctime consumes
 * a string_view through small readers that advance it only on success, and keeps only instants a
 * signed nanosecond count can hold. Both writers go through CivilOf, which shifts the UTC instant
 * by the stored offset before splitting it into date, time of day and weekday. Now fills in the
 * local offset, zone name and the time since this module was loaded.
 */
#include "remotecontrol/utils/params/time_text.hpp"

#include <cstdio>
#include <ctime>

namespace rc::params {

namespace {

using namespace std::chrono;

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Set during static initialisation, so every monotonic reading from Now counts from here.
const steady_clock::time_point kProcessStart = steady_clock::now();

// Civil fields of the time in its own zone.
struct Civil {
  year_month_day ymd;
  hh_mm_ss<nanoseconds> hms{nanoseconds(0)};
  weekday wd;
};

Civil CivilOf(const TimePoint& t) {
  // The zero flag decides, not utc. A default utc is the system clock's epoch, so without this
  // branch a zero time would print as 1970.
  if (t.zero) return {year{1} / January / 1, hh_mm_ss<nanoseconds>(nanoseconds(0)), weekday(year_month_day(year{1} / January / 1))};
  // floor rather than truncation keeps times before the epoch on the correct day and gives a
  // non-negative time of day.
  const auto local = t.utc + seconds(t.offset_seconds);
  const auto day = floor<days>(local);
  return {year_month_day(day), hh_mm_ss<nanoseconds>(local - day), weekday(day)};
}

// Reads exactly `digits` digits and consumes them only on success: "09:05" with 2 gives 9 and
// leaves ":05".
bool ReadNumber(std::string_view& s, std::size_t digits, int& out) {
  if (s.size() < digits) return false;
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(digits);
  return true;
}

// Matches by prefix and always consumes three characters; every word in both tables is three
// letters long.
bool ReadWord(std::string_view& s, const char* const* words, int count, int& index) {
  for (int i = 0; i < count; ++i) {
    if (s.starts_with(words[i])) {
      index = i;
      s.remove_prefix(3);
      return true;
    }
  }
  return false;
}

bool Expect(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

TimePoint Now() {
  TimePoint t;
  const auto now = system_clock::now();
  t.utc = time_point_cast<nanoseconds>(now);
  t.zero = false;
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  t.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  // tm_zone can be null, so "UTC" stands in for the name.
  t.zone = tm.tm_zone ? tm.tm_zone : "UTC";
  t.monotonic = duration_cast<nanoseconds>(steady_clock::now() - kProcessStart);
  return t;
}

std::optional<TimePoint> ParseAsctime(std::string_view s) {
  int wd, mon, day, hh, mm, ss, yr;
  if (!ReadWord(s, kDays, 7, wd) || !Expect(s, ' ') || !ReadWord(s, kMonths, 12, mon) || !Expect(s, ' ')) {
    return std::nullopt;
  }
  // One optional extra space lets a padded day such as "Jan  2" read. After it, a second digit
  // decides between one and two digits: " 2 15:04" reads 2, and "16 09:05" reads 16.
  if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // The day has one or two digits.
  if (s.size() >= 2 && s[1] >= '0' && s[1] <= '9') {
    if (!ReadNumber(s, 2, day)) return std::nullopt;
  } else if (!ReadNumber(s, 1, day)) {
    return std::nullopt;
  }
  // The text must end right after the four-digit year, so a trailing space or newline fails here.
  if (!Expect(s, ' ') || !ReadNumber(s, 2, hh) || !Expect(s, ':') || !ReadNumber(s, 2, mm) || !Expect(s, ':') ||
      !ReadNumber(s, 2, ss) || !Expect(s, ' ') || !ReadNumber(s, 4, yr) || !s.empty()) {
    return std::nullopt;
  }
  // Month table indices start at 0, hence mon + 1. The day name read into wd is not checked
  // against the date.
  const year_month_day ymd{year{yr}, month{static_cast<unsigned>(mon + 1)}, std::chrono::day{static_cast<unsigned>(day)}};
  // ymd.ok() rejects impossible dates such as June 31, or February 29 outside leap years.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  // A point in time is counted in nanoseconds, which reach from 1677 to 2262: a time outside
  // would overflow, so it counts as not read. The first day is whole, so that the start of a
  // time's day can be counted too.
  const sys_seconds at = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss);
  // The minimum nanosecond instant, 1677-09-21 00:12:43.15..., is rounded up to a whole second and
  // then to a whole day, giving 1677-09-22 00:00:00. The maximum is rounded down to 2262-04-11
  // 23:47:16.
  constexpr sys_seconds kFirst = ceil<days>(ceil<seconds>(sys_time<nanoseconds>::min()));
  constexpr sys_seconds kLast = floor<seconds>(sys_time<nanoseconds>::max());
  if (at < kFirst || at > kLast) return std::nullopt;
  TimePoint t;
  t.zero = false;
  // A parsed time keeps the default offset 0, zone "UTC" and no monotonic reading.
  t.utc = time_point_cast<nanoseconds>(at);
  return t;
}

double SecondsBetween(const TimePoint& earlier, const TimePoint& later) {
  // Each side is converted to double seconds before subtracting, because subtracting the two
  // nanosecond counts could overflow for times far apart.
  return duration<double>(later.utc.time_since_epoch()).count() - duration<double>(earlier.utc.time_since_epoch()).count();
}

std::string LongForm(const TimePoint& t) {
  const Civil c = CivilOf(t);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(c.ymd.year()),
                static_cast<unsigned>(c.ymd.month()), static_cast<unsigned>(c.ymd.day()),
                static_cast<long>(c.hms.hours().count()), static_cast<long>(c.hms.minutes().count()),
                static_cast<long>(c.hms.seconds().count()));
  std::string out = buf;
  // Trailing zeros of the fraction are dropped: 500000000 nanoseconds print as ".5". A whole
  // second prints no fraction at all.
  if (const long long ns = c.hms.subseconds().count(); ns != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", ns);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const int off = t.zero ? 0 : t.offset_seconds;
  // The offset prints as hours and minutes: -18000 seconds gives " -0500 ". The zero time always
  // prints "+0000 UTC".
  std::snprintf(buf, sizeof buf, " %c%02d%02d ", off < 0 ? '-' : '+', std::abs(off) / 3600, std::abs(off) % 3600 / 60);
  out += buf;
  out += t.zero ? "UTC" : t.zone;
  if (t.monotonic) {
    const long long ns = t.monotonic->count();
    // The monotonic reading prints as whole seconds and nine decimals: 1500000000 ns gives "
    // m=+1.500000000".
    std::snprintf(buf, sizeof buf, " m=+%lld.%09lld", ns / 1000000000LL, ns % 1000000000LL);
    out += buf;
  }
  return out;
}

std::string AsctimeForm(const TimePoint& t) {
  const Civil c = CivilOf(t);
  char buf[64];
  // "%2u" pads a one-digit day with a space, so 2 gives " 2". c_encoding counts from Sunday as 0,
  // matching kDays.
  std::snprintf(buf, sizeof buf, "%s %s %2u %02ld:%02ld:%02ld %04d", kDays[c.wd.c_encoding()],
                kMonths[static_cast<unsigned>(c.ymd.month()) - 1], static_cast<unsigned>(c.ymd.day()),
                static_cast<long>(c.hms.hours().count()), static_cast<long>(c.hms.minutes().count()),
                static_cast<long>(c.hms.seconds().count()), static_cast<int>(c.ymd.year()));
  return buf;
}

}  // namespace rc::params
