/*
 * Tests the asctime parser and the two text forms, the nanosecond range limit, how GetTimeStamp
 * fills the record from settings, the JSON key order and escaping, and the button mapping. Texts
 * with a current time are checked by pattern, and the parts after each label are compared with
 * each other, so the tests do not depend on the clock.
 */
#include "remotecontrol/utils/params/params.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace rc::params {
namespace {

TEST(TimeText, AsctimeParsingAndForms) {
  auto t = ParseAsctime("Fri Jun 16 09:05:01 2023");
  ASSERT_TRUE(t);
  EXPECT_EQ(LongForm(*t), "2023-06-16 09:05:01 +0000 UTC");
  EXPECT_EQ(AsctimeForm(*t), "Fri Jun 16 09:05:01 2023");
  auto padded = ParseAsctime("Mon Jan  2 15:04:05 2006");
  ASSERT_TRUE(padded);
  EXPECT_EQ(AsctimeForm(*padded), "Mon Jan  2 15:04:05 2006");
  // These are rejected for, in order: empty text, June 31, hour 24, a trailing space, an unknown
  // day name and the ISO layout.
  for (const char* bad : {"", "Fri Jun 31 09:05:01 2023", "Fri Jun 16 24:05:01 2023", "Fri Jun 16 09:05:01 2023 ",
                          "Fry Jun 16 09:05:01 2023", "2023-06-16 09:05:01"}) {
    EXPECT_FALSE(ParseAsctime(bad)) << bad;
  }
  // The zero time prints as year 1 in UTC through the zero flag, not through its stored value.
  EXPECT_EQ(LongForm(TimePoint{}), "0001-01-01 00:00:00 +0000 UTC");
}

// A point in time holds nanoseconds from 1677-09-21 00:12:43.15 to 2262-04-11 23:47:16.85 UTC;
// a settings time beyond (or on the partial first day) is not a time at all.
TEST(TimeText, YearsBeyondTheNanosecondRangeDoNotRead) {
  // 1677-09-21 fails entirely, even after 00:12:43, because the first accepted instant is rounded
  // up to the next whole day. 2262-04-11 23:47:16 is the last whole second that fits.
  const std::pair<const char*, bool> cases[] = {
      {"Mon Jan  1 00:00:00 0001", false}, {"Sat Jan  1 00:00:00 1600", false},
      {"Tue Sep 21 00:12:43 1677", false}, {"Tue Sep 21 23:59:59 1677", false},
      {"Wed Sep 22 00:00:00 1677", true},
      {"Fri Apr 11 23:47:16 2262", true},  {"Fri Apr 11 23:47:17 2262", false},
      {"Fri Dec 31 23:59:59 9999", false},
  };
  for (const auto& [text, reads] : cases) {
    const auto t = ParseAsctime(text);
    EXPECT_EQ(t.has_value(), reads) << text;
    if (t) {
      // The first four characters are skipped because the parser does not check the day name
      // against the date, so the printed day may differ from the one in the text.
      EXPECT_EQ(AsctimeForm(*t).substr(4), std::string(text).substr(4)) << "read back unchanged";
    }
  }
  // Distant ends of the range are still apart by their true distance.
  const auto early = ParseAsctime("Wed Sep 22 00:00:00 1677"), late = ParseAsctime("Fri Apr 11 23:47:16 2262");
  ASSERT_TRUE(early && late);
  // The span of about 1.84e10 seconds exceeds the roughly 9.2e9 seconds that a signed 64-bit
  // nanosecond count can hold, so only the double subtraction gives it.
  EXPECT_NEAR(SecondsBetween(*early, *late), 18446658436.0, 1.0);
}

TEST(GetTimeStamp, TimesOutOfRangeCountAsUnset) {
  commonutils::SettingsJson s;
  // After the newline is stripped, 1600 is below the range; 9999 is above it. Both read as zero,
  // so the fallback fires.
  s.M1 = "Sat Jan  1 00:00:00 1600\n";
  s.M2 = "Fri Dec 31 23:59:59 9999";
  auto m = GetTimeStamp(s);
  // No first time: the current time stands for all three.
  EXPECT_FALSE(m.TimeStamps.L1.IsZero());
  // Only the time parts after the labels are compared, since the fallback puts one current time
  // into both lines.
  EXPECT_EQ(m.TimeStamps.M2.substr(std::string("Session Validate time :").size()),
            m.TimeStamps.M1.substr(std::string("Join Launched time :").size()));
  s.M1 = "Fri Jun 16 09:05:01 2023";
  m = GetTimeStamp(s);
  // With a readable first time, the unreadable second is no longer replaced and prints as the zero
  // time.
  EXPECT_EQ(m.TimeStamps.M2, "Session Validate time :0001-01-01 00:00:00 +0000 UTC");
}

TEST(GetTimeStamp, LaunchTimesFromSettings) {
  commonutils::SettingsJson s;
  s.M1 = "Fri Jun 16 09:05:01 2023\n";
  s.M3 = "Sat Jun 17 10:00:00 2023";
  s.DownloadServer = "dl.example";
  auto m = GetTimeStamp(s);
  EXPECT_EQ(m.TimeStamps.M1, "Join Launched time :2023-06-16 09:05:01 +0000 UTC");
  EXPECT_EQ(m.TimeStamps.M2, "Session Validate time :0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(m.TimeStamps.M3, "Agent Downloaded time :2023-06-17 10:00:00 +0000 UTC");
  // The day is space-padded in the asctime layout, hence "[ \d]\d".
  EXPECT_TRUE(std::regex_match(m.TimeStamps.M4, std::regex(R"(Agent launched time :\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})")))
      << m.TimeStamps.M4;
  EXPECT_EQ(m.Details.DownloadServer, "dl.example");
}

TEST(GetTimeStamp, EmptyFirstTimeUsesOneCurrentTimeForAll) {
  commonutils::SettingsJson s;
  s.M2 = "Fri Jun 16 09:05:01 2023";
  auto m = GetTimeStamp(s);
  const std::string now = m.TimeStamps.M1.substr(std::string("Join Launched time :").size());
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9})")))
      << now;
  EXPECT_EQ(m.TimeStamps.M2, "Session Validate time :" + now);
  EXPECT_EQ(m.TimeStamps.M3, "Agent Downloaded time :" + now);
}

TEST(SessionMonitoring, JsonKeysInOrder) {
  SessionMonitoring m;
  m.TimeStamps.M1 = "a<b";
  m.TimeStamps.M7 = 1.5;
  m.TimeStamps.M11 = 3;
  m.TimeStamps.Ok = true;
  EXPECT_EQ(m.Marshal(),
            R"({"TimeStamps":{"L1":"a\u003cb","L2":"","L3":"","L4":"","L5":"","L6":"","L7":1.5,"L8":0,)"
            R"("L9":"","L10":"","L11":3},"Details":{"DownloadServer":"","DownloadTime":"","SessionConnectionInfo":""}})");
}

TEST(Codes, ButtonsAndStatus) {
  EXPECT_EQ(XButton(Button::Right), 3);
  EXPECT_EQ(XButton(Button::Middle), 2);
  EXPECT_EQ(XButton(Button::Left), 1);
  EXPECT_EQ(XButton(Button::None), 0);
  EXPECT_EQ(static_cast<int>(Status::NotSet), 0);
}

// A viewer's button comes from outside: a value beyond the table presses no real button.
TEST(Codes, ButtonsOutsideTheTableAreNoXButton) {
  // An out-of-range value falls to the default case of XButton and maps to 0.
  for (int value : {-1, 4, 7, 16, INT32_MIN, INT32_MAX}) EXPECT_EQ(XButton(static_cast<Button>(value)), 0) << value;
}

}  // namespace
}  // namespace rc::params
