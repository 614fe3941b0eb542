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
  for (const char* bad : {"", "Fri Jun 31 09:05:01 2023", "Fri Jun 16 24:05:01 2023", "Fri Jun 16 09:05:01 2023 ",
                          "Fry Jun 16 09:05:01 2023", "2023-06-16 09:05:01"}) {
    EXPECT_FALSE(ParseAsctime(bad)) << bad;
  }
  EXPECT_EQ(LongForm(TimePoint{}), "0001-01-01 00:00:00 +0000 UTC");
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

}  // namespace
}  // namespace rc::params
