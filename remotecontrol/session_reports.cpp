// Session monitoring: the timing record, the minute statistics and the feature-usage reports.

#include "remotecontrol/session_reports.hpp"

#include <curl/curl.h>

#include <mutex>

#include "internal/commonutils/http_tls.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

namespace {

// Prefix of every line this file logs; the tests search the log by it.
constexpr const char* kPostTag = "main::post::";
// Enough of an error page for the log; the rest is read and dropped.
constexpr std::size_t kMaxErrorBody = 16 * 1024;

// libcurl write callback that appends to the string at `user` until it holds kMaxErrorBody bytes:
// with 16380 bytes kept, a 10-byte chunk adds only 4. It still returns the full length, since
// libcurl aborts a transfer whose callback reports fewer bytes than it was given.
std::size_t KeepBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t len = size * count;
  if (body->size() < kMaxErrorBody) body->append(data, std::min(len, kMaxErrorBody - body->size()));
  return len;
}

}  // namespace

// Only the query values pass through utils::QueryEscape; the host is inserted as given, so it may
// carry a port.
std::string FeatureReportUrl(const FeatureReport& r) {
  return "https://" + r.webServer + "/api/v1/feature_track/linux_agent?session_key=" + utils::QueryEscape(r.sessionKey) +
         "&encapiKey=" + utils::QueryEscape(r.authKey) + "&type=LINUX&feature_id=" + utils::QueryEscape(r.featureId) +
         "&feature_name=" + utils::QueryEscape(r.featureName);
}

int postFeatureMonitor(const FeatureReport& report, int count, std::chrono::milliseconds limit) {
  // The check is strict: a count equal to kPostLimit still posts, while one above it is refused
  // yet still advanced, so the caller keeps the slot.
  if (count > kPostLimit) {
    logger::Println(kPostTag, std::string("Post Call limit exceeded "));
    return count + 1;
  }
  CURL* curl = commonutils::NewCurlHandle();
  if (!curl) {
    logger::Println(kPostTag, std::string(" error creating request "), std::string("no HTTP client"));
    return count;
  }
  // The address carries the session and authentication keys: it goes to libcurl only, and
  // libcurl's error text, which may quote it, is never logged.
  const std::string url = FeatureReportUrl(report);
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  commonutils::ApplyHttpsPolicy(curl);
  // Keeps libcurl from using signals for its timeouts, which matters because reports run on
  // threads other than the main one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // The body is empty because the whole report is in the query, so the request carries
  // Content-Length 0.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status stays 0 when no HTTP response arrived; the branches below use this to tell a failed
  // exchange from an answered one.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  if (status == 200) {
    logger::Println(kPostTag, std::string("successfully posted data "));
    return count + 1;
  }
  if (status == 0) {
    logger::Println(kPostTag, std::string("error posting message "), static_cast<int>(rc),
                    std::string(curl_easy_strerror(rc)));
    return count;
  }
  // A status arrived but the transfer then failed; this is treated like no response.
  if (rc != CURLE_OK) {
    logger::Println(kPostTag, std::string("error reading http error"), static_cast<int>(rc),
                    std::string(curl_easy_strerror(rc)));
    return count;
  }
  // Any other status counts as an answer: the capped body is logged and the report counts.
  logger::Println(kPostTag, std::string("error posting data "), body);
  return count + 1;
}

bool MarkFirstAcknowledgement(params::SessionMonitoring& monitoring, const params::TimePoint& now) {
  auto& stamps = monitoring.TimeStamps;
  // A non-empty M10 means an acknowledgement was already marked, so only the first one in a
  // session records anything.
  if (!stamps.M10.empty()) return false;
  stamps.M10 = "First Ack received time :" + params::AsctimeForm(now);
  // This is the number of seconds from L1 to now. Only more than 60 rates High, so exactly 60 s is
  // Normal and 60.001 s is High.
  stamps.M11 = std::chrono::duration<double>(now.utc - stamps.L1.utc).count();
  monitoring.Details.SessionConnectionInfo = stamps.M11 > 60 ? "High" : "Normal";
  return true;
}

MinuteStats TakeMinuteStats(ScreenSharing& share) {
  // Each exchange(0) reads and zeroes its counter in one atomic step, so an add that lands between
  // the read and the reset goes into the next minute and is not lost. The two counters are still
  // taken separately.
  return {share.imgDataSent.exchange(0), share.totalFullScreenSent.exchange(0)};
}

void RemoteControlAgent::handleSessionMonitoring() {
  std::string json;
  {
    // Marking and marshalling happen under mu_, so two acknowledgements cannot both pass the
    // first-only check; logging and sending happen after the lock is released.
    std::lock_guard lock(mu_);
    if (!MarkFirstAcknowledgement(monitoring_, params::Now())) return;
    json = monitoring_.Marshal();
  }
  if (json.empty()) return;
  logger::Println("", json);
  logger::Println("RemoteControlAgent::handleSessionMonitoring:", std::string(" sending monitoring data"));
  if (auto record = encoder_.CentralizedLogging(1010, json, "INFO", CurrentSettings().Key)) WriteString(*record);
}

void RemoteControlAgent::handleMonitoring() {
  std::int64_t sent = 0, received = 0;
  // Without a current connection, the traffic figures are logged as 0.
  if (auto slot = CurrentConnection(); slot.connection) {
    const auto stats = slot.connection->GetConnectionStats();
    sent = static_cast<std::int64_t>(stats.sent);
    received = static_cast<std::int64_t>(stats.received);
  }
  const MinuteStats minute = TakeMinuteStats(share_);
  logger::PrintMonitor(std::string("M1 Data Sent = "), sent);
  logger::Println("M1 Data Received = ", received);
  logger::Println("M2 Data sent = ", minute.imageBytes);
  logger::Println("M3 Data sent = ", minute.fullImages);
}

void RemoteControlAgent::ReportFeature(const std::string& id, const std::string& name) {
  const commonutils::SettingsJson s = CurrentSettings();
  // The slot is taken before the exchange, so reports running at once never share a count.
  const int count = postCount_.fetch_add(1);
  // An unchanged count means no response arrived. A refused report returns count + 1, so it keeps
  // its slot.
  if (postFeatureMonitor({s.WebServerName, s.Key, s.AuthKey, id, name}, count) == count) {
    postCount_.fetch_sub(1);  // no response: the report does not count
  }
}

void RemoteControlAgent::handleMonitorData(const std::string& word) {
  constexpr const char* tag = "RemoteControlAgent::handleMonitorData::";
  // Words match exactly and case-sensitively. AnnotationClose is only logged, and an unrecognised
  // word is logged through logger::Outside with no report.
  if (word == "Annotation") {
    logger::Println(tag, std::string(" monitor annoatation"));
    ReportFeature("1", "annotation");
  } else if (word == "AnnotationClose") {
    logger::Println(tag, std::string(" monitor annoatation close"));
  } else if (word == "fileTransferSend") {
    logger::Println(tag, std::string(" monitor Ft send"));
    ReportFeature("2", "filetransfer_send");
  } else if (word == "fileTransferRecive") {
    logger::Println(tag, std::string(" monitor Ft received"));
    ReportFeature("4", "filetransfer_receive");
  } else {
    logger::Println(tag, std::string(" unknow data "), logger::Outside(word));
  }
}

}  // namespace rc::agent
