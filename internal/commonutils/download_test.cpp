#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "internal/commonutils/commonutilities.hpp"
#include "testing/fake_program.hpp"
#include "testing/gateway/https_server.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/open_descriptors.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::commonutils {
namespace {

const bool kTrustInstalled = testing::InstallTestTrust();

// Answers one HTTP request on a loopback port with a fixed response.
class OneShotHttp {
 public:
  explicit OneShotHttp(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ::write(c, response_.data(), response_.size());
      ::close(c);
    });
  }
  ~OneShotHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(DownloadFile, WritesTheBodyOnSuccess) {
  testing::TempDir dir;
  OneShotHttp server("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\npackage");
  Commonutilities cu;
  const auto target = dir.path() / "agent.deb";
  EXPECT_EQ(cu.DownloadFile(target.string(), server.url("/agent.deb")), "");
  EXPECT_EQ(testing::ReadAll(target), "package");
}

TEST(DownloadFile, ErrorStatusesAndTruncatedBodiesLeaveTheTargetAlone) {
  const std::string responses[] = {
      "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found",
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort",
  };
  for (const auto& response : responses) {
    testing::TempDir dir;
    OneShotHttp server(response);
    Commonutilities cu;
    const auto target = dir.path() / "agent.deb";
    std::ofstream(target) << "old";
    EXPECT_NE(cu.DownloadFile(target.string(), server.url("/x")), "") << response;
    EXPECT_EQ(testing::ReadAll(target), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
  }
}

TEST(DownloadFile, RefusedConnectionAndOtherSchemes) {
  testing::TempDir dir;
  Commonutilities cu;
  EXPECT_NE(cu.DownloadFile((dir.path() / "a").string(), "http://127.0.0.1:1/x"), "");
  EXPECT_NE(cu.DownloadFile((dir.path() / "b").string(), "file:///etc/passwd"), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b"));
}

// Over https only a server whose certificate names the host and comes from a trusted issuer is
// downloaded from; any other leaves the target as it was.
TEST(DownloadFile, HttpsRefusesAWrongHostAndAnUntrustedIssuer) {
  ASSERT_TRUE(kTrustInstalled);
  using Cert = testing::GatewayOptions::Cert;
  struct Case {
    Cert cert;
    bool certificateRefused;
  } cases[] = {{Cert::Trusted, false}, {Cert::WrongHost, true}, {Cert::Untrusted, true}};
  for (const auto& c : cases) {
    testing::GatewayOptions o;
    o.cert = c.cert;
    testing::StandInGateway server(o);
    testing::TempDir dir;
    const auto target = dir.path() / "agent.deb";
    std::ofstream(target) << "old";
    const std::string err =
        Commonutilities{}.DownloadFile(target.string(), "https://localhost:" + std::to_string(server.port()) + "/agent.deb");
    // The stand-in speaks WebSocket only: past the TLS handshake a plain request gets no file.
    EXPECT_NE(err, "");
    const bool tls = err.find("SSL") != std::string::npos || err.find("certificate") != std::string::npos;
    EXPECT_EQ(tls, c.certificateRefused) << static_cast<int>(c.cert) << ": " << err;
    EXPECT_EQ(testing::ReadAll(target), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
  }
}

// A download's connection is close-on-exec while the transfer runs, which may be long: a program
// started meanwhile never holds it.
TEST(DownloadFile, ConnectionIsClosedOnExec) {
  ASSERT_TRUE(kTrustInstalled);
  testing::TempDir dir;
  auto server = std::make_unique<testing::HttpsServer>(testing::HttpsResponse{.stall = true});
  const std::string url = "https://" + server->Host() + "/agent.deb";
  auto download = std::async(std::launch::async, [&] { return Commonutilities{}.DownloadFile((dir.path() / "f").string(), url); });
  const bool asked = testing::WaitUntil([&] { return server->Requests().size() == 1; });
  std::vector<bool> closedOnExec;
  for (const int fd : testing::DescriptorsConnectedTo(server->port())) closedOnExec.push_back(testing::ClosedOnExec(fd));
  server.reset();  // ends the answer that never came, and with it the download
  EXPECT_NE(download.get(), "");
  ASSERT_TRUE(asked);
  EXPECT_EQ(closedOnExec, std::vector<bool>{true});
}

std::size_t EntriesIn(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// An answer longer than the limit is refused, whether its length is announced or only found out
// while it arrives, and nothing of it stays.
TEST(DownloadFile, AnswerPastTheLimitIsRefusedAndNothingOfItStays) {
  ASSERT_TRUE(kTrustInstalled);
  constexpr std::uint64_t kLimit = 1 << 20;
  struct Case {
    const char* what;
    testing::HttpsResponse response;
  } cases[] = {
      {"announced", {.body = std::string(2 * kLimit, 'p')}},
      {"not announced", {.body = std::string(2 * kLimit, 'p'), .unsized = true}},
  };
  for (const auto& c : cases) {
    testing::HttpsServer server(c.response);
    testing::TempDir dir;
    const auto target = dir.path() / "agent.deb";
    std::ofstream(target) << "old";
    const std::string err =
        Commonutilities{}.DownloadFile(target.string(), "https://" + server.Host() + "/agent.deb", {.maxBytes = kLimit});
    EXPECT_NE(err, "") << c.what;
    EXPECT_TRUE(testing::ReadAll(target) == "old") << c.what << ": the target was replaced";
    EXPECT_EQ(EntriesIn(dir.path()), 1u) << c.what << ": no temporary file left";
  }
  // Exactly the limit is taken.
  testing::HttpsServer server({.body = std::string(kLimit, 'p'), .unsized = true});
  testing::TempDir dir;
  const auto target = dir.path() / "agent.deb";
  EXPECT_EQ(Commonutilities{}.DownloadFile(target.string(), "https://" + server.Host() + "/a", {.maxBytes = kLimit}), "");
  EXPECT_EQ(std::filesystem::file_size(target), kLimit);
}

// An answer that trickles in without end keeps the download going until it is stopped; then it
// ends and leaves nothing behind.
TEST(DownloadFile, StopEndsADownloadThatNeverEnds) {
  ASSERT_TRUE(kTrustInstalled);
  testing::TempDir dir;
  const auto target = dir.path() / "agent.deb";
  std::ofstream(target) << "old";
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::string err;
  std::jthread download;  // joined after the server has gone, should the stop not end it
  testing::HttpsServer server({.trickle = 1024});
  download = std::jthread([&] {
    err = Commonutilities{}.DownloadFile(target.string(), "https://" + server.Host() + "/agent.deb",
                                         {.stop = stop.get_token()});
    done = true;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return server.BodyBytesSent() > 4096 && EntriesIn(dir.path()) == 2; }))
      << "the answer is being written";
  stop.request_stop();
  ASSERT_TRUE(testing::WaitUntil([&] { return done.load(); })) << "the stop did not end the download";
  EXPECT_NE(err, "");
  EXPECT_EQ(testing::ReadAll(target), "old");
  EXPECT_EQ(EntriesIn(dir.path()), 1u) << "no temporary file left";
}

}  // namespace
}  // namespace rc::commonutils
