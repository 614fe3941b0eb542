// Feature-usage reports, the first-acknowledgement record and the minute statistics.

#include "remotecontrol/session_reports.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "remotecontrol/remotecontrolagent.hpp"
#include "testing/gateway/https_server.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::agent {
namespace {

using namespace std::chrono_literals;

// Installed once when the file's statics are initialised; the fixture's SetUp asserts that it
// succeeded.
const bool kReportTrust = testing::InstallTestTrust();

// The keys and name contain a space, '&', '=', '/', '+' and '?', so the request line shows whether
// each query value was escaped.
FeatureReport Report(const std::string& host) {
  return {host, "K1 &x=1", "A/2+?", "5", "power command"};
}

class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kReportTrust);
    testing::ProcessLog().Mark();
  }
};

TEST_F(Reports, PostCarriesEncodedValuesAndCountsAnswers) {
  struct Case {
    testing::HttpsResponse response;
    int count;
    int want;
    const char* log;
  };
  // Every count here is at or below kPostLimit, so every case posts. A 200 and any other status
  // both return count + 1, and a non-200 status logs its body, which is empty for the 404.
  const Case cases[] = {
      {{200, "ok"}, 2, 3, "[successfully posted data ]"},
      {{500, "server broke"}, 4, 5, "[error posting data  server broke]"},
      {{404, ""}, 5, 6, "[error posting data  ]"},
  };
  for (const auto& c : cases) {
    testing::HttpsServer server(c.response);
    testing::ProcessLog().Mark();
    // The limit is kPatience so that a slow machine does not turn an answer into a timeout.
    EXPECT_EQ(postFeatureMonitor(Report(server.Host()), c.count, testing::kPatience), c.want) << c.response.status;
    EXPECT_TRUE(testing::ProcessLog().Has("main::post::", c.log)) << testing::ProcessLog().Since();
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string request = server.Requests()[0];
    // Spaces are expected as '+' and reserved characters as %XX.
    EXPECT_TRUE(request.starts_with("POST /api/v1/feature_track/linux_agent?session_key=K1+%26x%3D1&encapiKey=A%2F2%2B%3F"
                                    "&type=LINUX&feature_id=5&feature_name=power+command HTTP/1.1\r\n"))
        << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Length: 0\r\n"), std::string::npos) << request;
  }
  // The keys never reach the log, not even inside the address.
  EXPECT_EQ(testing::ProcessLog().Since().find("K1"), std::string::npos);
}

TEST_F(Reports, FailuresBeforeAnAnswerAndTheLimitDoNotPost) {
  {  // no answer within the limit: not counted
    testing::HttpsServer server({.stall = true});
    // A stalling server with a 300 ms limit ends in libcurl code 28, a timeout, with no status, so
    // the count stays 3.
    EXPECT_EQ(postFeatureMonitor(Report(server.Host()), 3, 300ms), 3);
    EXPECT_TRUE(testing::ProcessLog().Has("main::post::", "[error posting message  28 Timeout was reached]")) << testing::ProcessLog().Since();
  }
  {  // the server's certificate is not trusted: no report reaches it
    testing::HttpsServer server({200, ""}, false);
    EXPECT_EQ(postFeatureMonitor(Report(server.Host()), 3), 3);
    EXPECT_TRUE(server.Requests().empty());
  }
  {  // nobody listens
    testing::ProcessLog().Mark();
    // Port 1 on localhost is expected to refuse the connection, giving code 7, and the address
    // must not show up in the log.
    EXPECT_EQ(postFeatureMonitor(Report("localhost:1"), 3), 3);
    const std::string log = testing::ProcessLog().Since();
    EXPECT_NE(log.find("error posting message  7 "), std::string::npos) << log;
    EXPECT_EQ(log.find("localhost:1"), std::string::npos) << "libcurl's text that names the address stays out";
  }
  {  // the sixth report of a process is refused without a request, and still counted
    testing::HttpsServer server({200, ""});
    testing::ProcessLog().Mark();
    // 6 is above kPostLimit, so the report is refused with no request yet returned as 7.
    EXPECT_EQ(postFeatureMonitor(Report(server.Host()), 6, testing::kPatience), 7);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(testing::ProcessLog().Has("main::post::", "[Post Call limit exceeded ]")) << testing::ProcessLog().Since();
  }
}

// An agent with the report server in its settings, never connected.
struct ReportingAgent {
  explicit ReportingAgent(const std::string& webServer) {
    InstallPaths(SetPath("vqm", dir.path().string(), false));
    StartupState s;
    s.options.sessionType = "vqm";
    s.settings.Key = "K1";
    s.settings.AuthKey = "A1";
    s.settings.WebServerName = webServer;
    agent = std::make_unique<RemoteControlAgent>(s);
  }
  testing::TempDir dir;
  std::unique_ptr<RemoteControlAgent> agent;
};

TEST_F(Reports, ReportsAtOnceNeverShareACount) {
  testing::HttpsServer server({200, ""});
  ReportingAgent a(server.Host());
  std::vector<std::jthread> users;
  // Eight threads report at once; each jthread joins when the vector is cleared, so every report
  // is done before the count is checked.
  for (int i = 0; i < 8; ++i) users.emplace_back([&] { a.agent->handleMonitorData("Annotation"); });
  users.clear();
  EXPECT_EQ(server.Requests().size(), 4u) << "counts 2 to 5 are posted, the rest refused";
}

TEST_F(Reports, AFailedReportGivesItsCountBack) {
  testing::HttpsServer server({.stall = true});
  ReportingAgent a(server.Host());
  // Reports that never got an answer (the server stalls until it is stopped) do not use up the
  // four a process may post: here the server is told to answer again afterwards.
  std::jthread stalled([&] { a.agent->handleMonitorData("fileTransferSend"); });
  ASSERT_TRUE(testing::WaitUntil([&] { return !server.Requests().empty(); }));
  // Later requests get a 200. The first request stays stalled until the default 10 s limit ends it
  // with no response, and that gives its slot back.
  server.Respond({200, ""});
  stalled.join();  // libcurl gives up after its limit
  // The assertion expects four of these five to be posted and one to be refused, which holds only
  // if the stalled report used no slot.
  for (int i = 0; i < 5; ++i) a.agent->handleMonitorData("fileTransferRecive");
  EXPECT_EQ(server.Requests().size(), 5u) << "the stalled one and four answered ones";
}

TEST_F(Reports, UiNoticesNameTheirFeature) {
  testing::HttpsServer server({200, ""});
  ReportingAgent a(server.Host());
  // Lowercase "annotation" does not match and AnnotationClose sends nothing, so three of the five
  // words post.
  for (const char* word : {"Annotation", "AnnotationClose", "fileTransferSend", "fileTransferRecive", "annotation"}) {
    a.agent->handleMonitorData(word);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Calls run one after another, so requests arrive in call order. The trailing space marks the
  // end of the query before " HTTP/1.1".
  EXPECT_NE(requests[0].find("&feature_id=1&feature_name=annotation "), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("&feature_id=2&feature_name=filetransfer_send "), std::string::npos) << requests[1];
  EXPECT_NE(requests[2].find("&feature_id=4&feature_name=filetransfer_receive "), std::string::npos) << requests[2];
  EXPECT_TRUE(testing::ProcessLog().Has("RemoteControlAgent::handleMonitorData::", "[ unknow data  annotation]")) << testing::ProcessLog().Since();
}

TEST(FirstAcknowledgement, MarksTheConnectionByItsDelayOnce) {
  struct Case {
    std::chrono::milliseconds after;
    const char* info;
  };
  // The cases sit around the 60 s boundary: exactly 60 s is Normal because the check is strictly
  // greater than 60, and one millisecond more is High.
  const Case cases[] = {{61s, "High"}, {60s, "Normal"}, {60001ms, "High"}, {0s, "Normal"}};
  for (const auto& c : cases) {
    params::SessionMonitoring m;
    m.TimeStamps.L1 = params::Now();
    params::TimePoint at = m.TimeStamps.L1;
    at.utc += c.after;
    ASSERT_TRUE(MarkFirstAcknowledgement(m, at));
    EXPECT_EQ(m.Details.SessionConnectionInfo, c.info) << c.after.count();
    EXPECT_DOUBLE_EQ(m.TimeStamps.M11, std::chrono::duration<double>(c.after).count());
    EXPECT_EQ(m.TimeStamps.M10, "First Ack received time :" + params::AsctimeForm(at));
    // A later acknowledgement changes nothing.
    params::TimePoint later = at;
    later.utc += 100s;
    // A second mark 100 s later is refused and leaves the rating unchanged.
    EXPECT_FALSE(MarkFirstAcknowledgement(m, later));
    EXPECT_EQ(m.Details.SessionConnectionInfo, c.info);
  }
}

TEST(MinuteStats, BytesCountedWhileTheStatisticsRunAreNeverLost) {
  ScreenSharing share;
  constexpr int kAdds = 200000;
  std::atomic<bool> done{false};
  std::int64_t taken = 0;
  std::jthread writer([&] {
    for (int i = 0; i < kAdds; ++i) {
      share.imgDataSent.fetch_add(3);
      share.totalFullScreenSent.fetch_add(1);
    }
    done = true;
  });
  std::int64_t full = 0;
  // Takes the statistics repeatedly while the writer runs; if a reset dropped an add, the sums
  // below would fall short.
  while (!done.load()) {
    const MinuteStats m = TakeMinuteStats(share);
    taken += m.imageBytes;
    full += m.fullImages;
  }
  writer.join();
  // After the join, the remainder not yet taken is collected, so the totals must be exactly 600000
  // bytes and 200000 images.
  const MinuteStats last = TakeMinuteStats(share);
  EXPECT_EQ(taken + last.imageBytes, 3LL * kAdds);
  EXPECT_EQ(full + last.fullImages, kAdds);
  EXPECT_EQ(TakeMinuteStats(share).imageBytes, 0) << "an idle minute shows nothing";
}

}  // namespace
}  // namespace rc::agent
