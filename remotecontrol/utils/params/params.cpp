/*
 * Builds the session timing record from the launch times the launcher left in the settings, and
 * writes it as compact JSON. GetTimeStamp parses three asctime texts into labelled long-form lines
 * and stamps the agent's own launch time. ToJson then publishes the M fields under keys L1 to L11,
 * leaving out TimeStamps.L1 and Ok.
 */
#include "remotecontrol/utils/params/params.hpp"

#include "internal/JsonHelper/json_writer.hpp"
#include "internal/logger/logger.hpp"

namespace rc::params {

namespace {

// Trailing newlines from the settings are stripped first. Text that does not parse, or lies
// outside 1677 to 2262, becomes the zero time, which LongForm prints as 0001-01-01 00:00:00.
TimePoint ReadLaunchTime(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return ParseAsctime(text).value_or(TimePoint{});
}

}  // namespace

nlohmann::ordered_json SessionMonitoring::ToJson() const {
  const TimeStamp& t = TimeStamps;
  nlohmann::ordered_json stamps;
  // The JSON key L1 carries the M1 text, and so on through L11. The ordered_json keeps this
  // insertion order in the output.
  stamps["L1"] = t.M1;
  stamps["L2"] = t.M2;
  stamps["L3"] = t.M3;
  stamps["L4"] = t.M4;
  stamps["L5"] = t.M5;
  stamps["L6"] = t.M6;
  stamps["L7"] = t.M7;
  stamps["L8"] = t.M8;
  stamps["L9"] = t.M9;
  stamps["L10"] = t.M10;
  stamps["L11"] = t.M11;
  nlohmann::ordered_json details;
  details["DownloadServer"] = Details.DownloadServer;
  details["DownloadTime"] = Details.DownloadTime;
  details["SessionConnectionInfo"] = Details.SessionConnectionInfo;
  nlohmann::ordered_json j;
  j["TimeStamps"] = std::move(stamps);
  j["Details"] = std::move(details);
  return j;
}

std::string SessionMonitoring::Marshal() const { return jsonhelper::WriteCompact(ToJson()); }

SessionMonitoring GetTimeStamp(const commonutils::SettingsJson& settings) {
  TimePoint first = ReadLaunchTime(settings.M1);
  TimePoint second = ReadLaunchTime(settings.M2);
  TimePoint third = ReadLaunchTime(settings.M3);
  // Only the first time decides the fallback. If it reads but the second does not, the second
  // stays zero and prints as year 1 rather than the current time.
  if (first.IsZero()) {
    logger::Println("params::GetTimeStamp::", std::string(" L1 is empty using current time"));
    first = second = third = Now();
  }
  SessionMonitoring m;
  m.TimeStamps.L1 = first;
  m.TimeStamps.M1 = "Join Launched time :" + LongForm(first);
  m.TimeStamps.M2 = "Session Validate time :" + LongForm(second);
  m.TimeStamps.M3 = "Agent Downloaded time :" + LongForm(third);
  // Unlike the three lines above, this one uses the asctime layout of the current time, without
  // zone or monotonic reading.
  m.TimeStamps.M4 = "Agent launched time :" + AsctimeForm(Now());
  m.Details.DownloadServer = settings.DownloadServer;
  return m;
}

}  // namespace rc::params
