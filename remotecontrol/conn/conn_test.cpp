#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "remotecontrol/conn/websocket.hpp"
#include "remotecontrol/protocol/parsers.hpp"
#include "testing/gateway/connect_proxy.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/open_descriptors.hpp"

namespace rc::conn {
namespace {

// Before any thread starts: this process trusts the test CA only.
const bool kTrust = rc::testing::InstallTestTrust();

using rc::testing::ConnectProxy;
using rc::testing::GatewayOptions;
using rc::testing::StandInGateway;
using namespace std::chrono_literals;

DialOptions Direct() {
  DialOptions o;
  o.proxy = ProxyEnvironment{};
  return o;
}

DialOptions ViaProxy(const std::string& proxy_url, const std::string& no_proxy = "") {
  DialOptions o;
  o.proxy = ProxyEnvironment{proxy_url, no_proxy};
  return o;
}

std::shared_ptr<Connection> MustDial(const StandInGateway& gw, const DialOptions& o = Direct()) {
  auto c = Dial(gw.Url(), o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? *c : nullptr;
}

// A loopback port that was just free: nothing listens there.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(Dial, ExchangesMessagesAndCountsTraffic) {
  StandInGateway gw;
  auto c = MustDial(gw);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->WebsocketStatus());
  ASSERT_TRUE(c->WriteString("INIT SESSION 14\n", nullptr));
  ASSERT_TRUE(c->WriteBytes(std::string("\0\x01QB\n", 5), nullptr));
  auto got = gw.WaitForMessages(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].text);
  EXPECT_EQ(got[0].payload, "INIT SESSION 14\n");
  EXPECT_FALSE(got[1].text);
  EXPECT_EQ(got[1].payload, std::string("\0\x01QB\n", 5));

  gw.SendViewerFrame("QB 3 CL TXT 1", "a\nb", "QB END 5 1");
  std::vector<std::pair<MessageType, std::string>> want = {
      {MessageType::Text, "QB 3 CL TXT 1"}, {MessageType::Binary, "a\nb"},
      {MessageType::Text, "QB END 5 1"}};
  for (const auto& [type, payload] : want) {
    auto m = c->ReadMessage();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->messageType, type);
    EXPECT_EQ(m->message, payload);
  }
  auto stats = c->GetConnectionStats();
  EXPECT_EQ(stats.sent, 16 + 5);
  EXPECT_EQ(stats.received, 13 + 3 + 10);
  stats = c->GetConnectionStats();
  EXPECT_EQ(stats.sent, 0);
  EXPECT_EQ(stats.received, 0);

  // The opening handshake carries no extra headers, subprotocol or compression offer.
  auto heads = gw.UpgradeRequests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].find("User-Agent"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(heads[0].find("Sec-WebSocket-Extensions"), std::string::npos);
  EXPECT_NE(heads[0].find("GET /gateway HTTP/1.1"), std::string::npos);
  EXPECT_NE(heads[0].find("Host: localhost:" + std::to_string(gw.port())), std::string::npos);
}

// The connection is close-on-exec from its first moment, however it was reached: a program
// started on another thread never inherits it.
TEST(Dial, ConnectionIsClosedOnExec) {
  StandInGateway gw;
  ConnectProxy proxy;
  const struct {
    const char* how;
    DialOptions options;
    std::uint16_t farEnd;
  } cases[] = {{"direct", Direct(), gw.port()},
               {"through a proxy", ViaProxy("http://127.0.0.1:" + std::to_string(proxy.port())), proxy.port()}};
  for (const auto& c : cases) {
    auto conn = MustDial(gw, c.options);
    ASSERT_TRUE(conn) << c.how;
    const auto fds = rc::testing::DescriptorsConnectedTo(c.farEnd);
    ASSERT_EQ(fds.size(), 1u) << c.how;
    EXPECT_TRUE(rc::testing::ClosedOnExec(fds[0])) << c.how;
    ASSERT_TRUE(conn->Close("done", nullptr)) << c.how;
  }
}

TEST(Dial, ReceivesMessagesLargerThanTheClientDefaultLimit) {
  StandInGateway gw;
  auto c = MustDial(gw);
  ASSERT_TRUE(c);
  std::string big(20 << 20, 'x');
  big[12345] = 'y';
  gw.SendBinary(big);
  auto m = c->ReadMessage();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->message, big);
}

// A binary frame header from the gateway (unmasked) that announces `length` payload bytes.
std::string FrameHeader(std::uint64_t length) {
  std::string h = {'\x82', '\x7f'};
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
  return h;
}

TEST(Read, AnnouncedSizesBeyondTheCapCloseWithoutTakingMemory) {
  // A header of ten bytes announcing far more than any message may hold: the read fails at once
  // instead of reserving what was announced, and the process goes on.
  for (std::uint64_t announced : {std::uint64_t{1} << 40, std::uint64_t{256} << 20, kMaxMessageBytes + 1}) {
    StandInGateway gw;
    auto c = MustDial(gw);
    ASSERT_TRUE(c);
    gw.SendRaw(FrameHeader(announced) + "payload");
    const auto start = std::chrono::steady_clock::now();
    auto m = c->ReadMessage();
    ASSERT_FALSE(m.has_value()) << announced;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the read ends well before its deadline";
  }
  // Right at the cap a message still arrives whole, in pieces that follow what arrived.
  StandInGateway gw;
  auto c = MustDial(gw);
  ASSERT_TRUE(c);
  std::string big(kMaxMessageBytes, 'q');
  big.back() = 'z';
  gw.SendBinary(big);
  auto m = c->ReadMessage();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->message.size(), big.size());
  EXPECT_EQ(m->message.back(), 'z');
}

TEST(Dial, NamesWhyACertificateWasRefused) {
  struct Case {
    GatewayOptions::Cert cert;
    const char* cause;
  };
  const Case cases[] = {{GatewayOptions::Cert::Untrusted, "unable to get local issuer certificate"},
                        {GatewayOptions::Cert::WrongHost, "hostname mismatch"},
                        {GatewayOptions::Cert::Expired, "certificate has expired"}};
  ConnectProxy proxy;
  for (const auto& c : cases) {
    GatewayOptions o;
    o.cert = c.cert;
    StandInGateway gw(o);
    for (const DialOptions& d :
         {Direct(), ViaProxy("http://127.0.0.1:" + std::to_string(proxy.port()))}) {
      auto dialed = Dial(gw.Url(), d);
      ASSERT_FALSE(dialed.has_value()) << c.cause;
      EXPECT_NE(dialed.error().find("certificate verify failed"), std::string::npos) << dialed.error();
      EXPECT_NE(dialed.error().find(c.cause), std::string::npos) << dialed.error();
    }
    EXPECT_EQ(gw.UpgradeRequests().size(), 0u);
  }
  EXPECT_EQ(proxy.Tunnels(), 3);
}

TEST(Dial, NamesAProxyThatCannotBeReachedWithoutItsCredentials) {
  StandInGateway gw;
  const int free = FreePort();
  ASSERT_GT(free, 0);
  const std::string port = std::to_string(free);
  auto dialed = Dial(gw.Url(), ViaProxy("http://agent:s3cret@127.0.0.1:" + port));
  ASSERT_FALSE(dialed.has_value());
  EXPECT_NE(dialed.error().find("proxy 127.0.0.1:" + port), std::string::npos) << dialed.error();
  EXPECT_NE(dialed.error().find("refused"), std::string::npos) << dialed.error();
  EXPECT_EQ(dialed.error().find("s3cret"), std::string::npos) << dialed.error();

  // A proxy that answers but refuses the tunnel is named too.
  ConnectProxy strict("agent:right");
  dialed = Dial(gw.Url(), ViaProxy("http://agent:wrong@127.0.0.1:" + std::to_string(strict.port())));
  ASSERT_FALSE(dialed.has_value());
  EXPECT_NE(dialed.error().find("proxy 127.0.0.1:" + std::to_string(strict.port())), std::string::npos)
      << dialed.error();
  EXPECT_EQ(dialed.error().find("wrong"), std::string::npos) << dialed.error();
}

TEST(Dial, RefusesPlainWebSocketUrls) {
  StandInGateway gw;
  auto c = Dial("ws://localhost:" + std::to_string(gw.port()) + "/gateway", Direct());
  EXPECT_FALSE(c.has_value());
  EXPECT_EQ(gw.TcpAccepts(), 0);
}

TEST(Proxy, TunnelsWithCredentialsAndHonoursExemptions) {
  StandInGateway gw;
  ConnectProxy proxy("agent:p@ss word");
  const std::string base = "127.0.0.1:" + std::to_string(proxy.port());

  auto c = MustDial(gw, ViaProxy("http://agent:p%40ss%20word@" + base));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteString("hello", nullptr));
  EXPECT_EQ(gw.WaitForMessages(1).at(0).payload, "hello");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  const std::string authority = "localhost:" + std::to_string(gw.port());
  EXPECT_TRUE(proxy.Requests()[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n"))
      << proxy.Requests()[0];
  EXPECT_EQ(proxy.Tunnels(), 1);

  EXPECT_FALSE(Dial(gw.Url(), ViaProxy("http://agent:wrong@" + base)).has_value());
  EXPECT_FALSE(Dial(gw.Url(), ViaProxy("http://" + base)).has_value());
  EXPECT_EQ(proxy.Tunnels(), 1);

  const std::string exemptions[] = {"localhost", ".localhost", "*",
                                    "other.example, localhost:" + std::to_string(gw.port())};
  for (const auto& no_proxy : exemptions) {
    EXPECT_TRUE(MustDial(gw, ViaProxy("http://agent:p%40ss%20word@" + base, no_proxy))) << no_proxy;
  }
  EXPECT_EQ(proxy.Requests().size(), 3u);
}

TEST(ProxyExempt, Table) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool exempt;
  };
  const Case cases[] = {
      {"", "gw.example.com", 443, false},
      {"*", "gw.example.com", 443, true},
      {"example.com", "gw.example.com", 443, true},
      {".example.com", "gw.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com:8443", "gw.example.com", 443, false},
      {"example.com:443", "gw.example.com", 443, true},
      {" a.org , EXAMPLE.com ", "gw.example.com", 443, true},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "11.1.2.3", 443, false},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"::1", "::1", 443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyExempt(c.list, c.host, c.port), c.exempt) << c.list << " / " << c.host;
  }
}

TEST(ParseWsUrl, Table) {
  auto u = ParseWsUrl("wss://GW.example.com/ws?a=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "gw.example.com");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->target, "/ws?a=1");
  EXPECT_EQ(u->HostHeader(), "gw.example.com");
  u = ParseWsUrl("wss://[::1]:8443");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->target, "/");
  EXPECT_EQ(u->HostHeader(), "[::1]:8443");
  EXPECT_FALSE(ParseWsUrl("ws://gw/").has_value());
  EXPECT_FALSE(ParseWsUrl("wss://gw:0/").has_value());
  EXPECT_FALSE(ParseWsUrl("wss://gw:70000/").has_value());
  EXPECT_FALSE(ParseWsUrl("wss://u:p@gw/").has_value());
  EXPECT_FALSE(ParseWsUrl("gw").has_value());
}

// A redirect's host and port are used only when the URL they make dials exactly them.
TEST(IsGatewayAddress, Table) {
  struct Case {
    std::string host, port;
    bool usable;
  } cases[] = {
      {"gw2.example", "8443", true},     {"GW2.Example", "443", true},     {"10.0.0.7", "443", true},
      {"[::1]", "443", true},            {"gw2.example", "0", false},      {"gw2.example", "65536", false},
      {"gw2.example", "+443", false},    {"gw2.example", "", false},       {"", "443", false},
      {"evil.example/x", "443", false},  {"evil.example?", "443", false},  {"u@evil.example", "443", false},
      {"evil.example:1", "443", false},  {"gw\r\n", "443", false},     {"g w", "443", false},
      {"gw2\xff", "443", false},         {"::1", "443", false},            {"evil.example#", "443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGatewayAddress(c.host, c.port), c.usable) << c.host << " " << c.port;
}

// Only a 200 reply with nothing after it opens the tunnel; a refusal stays one log line.
TEST(CheckConnectReply, Table) {
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  EXPECT_TRUE(CheckConnectReply(ok, ok.size()));
  EXPECT_FALSE(CheckConnectReply(ok + "x", ok.size()));
  const std::string refused = "HTTP/1.1 407 Auth\nINJECTED\r\n\r\n";
  auto r = CheckConnectReply(refused, refused.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused the tunnel: HTTP/1.1 407 Auth?INJECTED");
  const std::string shortStatus = "HTTP/1.1 200\r\n\r\n";
  EXPECT_TRUE(CheckConnectReply(shortStatus, shortStatus.size()));
  const std::string other = "HTTP/2.0 200 OK\r\n\r\n";
  EXPECT_FALSE(CheckConnectReply(other, other.size()));
}

TEST(Deadlines, OpeningHandshakeTimesOut) {
  GatewayOptions o;
  o.stall_tls = true;
  StandInGateway gw(o);
  DialOptions d = Direct();
  d.timeouts.handshake = 200ms;
  auto c = Dial(gw.Url(), d);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "opening handshake timed out");
}

TEST(Deadlines, ReadWithoutTrafficFails) {
  StandInGateway gw;
  DialOptions d = Direct();
  d.timeouts.read = 200ms;
  auto c = MustDial(gw, d);
  ASSERT_TRUE(c);
  auto m = c->ReadMessage();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "read deadline passed");
}

TEST(Deadlines, StalledWriteClosesOnceAndCounts) {
  GatewayOptions o;
  o.read_messages = false;
  StandInGateway gw(o);
  DialOptions d = Direct();
  d.timeouts.write = 300ms;
  auto c = MustDial(gw, d);
  ASSERT_TRUE(c);
  ErrorQueue errors(4);
  const std::string big(64 << 20, 'z');
  auto w = c->WriteBytes(big, &errors);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "write deadline passed");
  EXPECT_FALSE(c->WebsocketStatus());
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors.try_recv(), "write deadline passed");
  // A later write reports the closed connection; it posts and counts nothing, and a later close
  // is silent.
  auto after = c->WriteString("after", &errors);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), kClosedWebsocket);
  EXPECT_TRUE(c->Close("again", &errors));
  EXPECT_EQ(errors.size(), 0u);
  auto stats = c->GetConnectionStats();
  EXPECT_EQ(stats.sent, static_cast<std::int64_t>(big.size()));
}

TEST(Close, FirstCloseActsOnceAndNeverBlocks) {
  StandInGateway gw;
  auto c = MustDial(gw);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteString("x", nullptr));
  ErrorQueue full(1);
  ASSERT_TRUE(full.try_send("earlier"));
  EXPECT_TRUE(c->Close("GATEWAY_SWITCH", &full));  // the cause is dropped, the close completes
  EXPECT_FALSE(c->WebsocketStatus());
  EXPECT_EQ(*full.try_recv(), "earlier");
  ErrorQueue errors(2);
  EXPECT_TRUE(c->Close("second", &errors));
  EXPECT_EQ(errors.size(), 0u);
  auto late = c->WriteBytes("late", &errors);
  ASSERT_FALSE(late.has_value()) << "a sender learns that nothing goes out any more";
  EXPECT_EQ(late.error(), kClosedWebsocket);
  EXPECT_EQ(errors.size(), 0u);
  EXPECT_EQ(c->GetConnectionStats().sent, 1);
  auto m = c->ReadMessage();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), kClosedWebsocket);
}

TEST(Close, EndsAReadInProgressWithoutCountingIt) {
  StandInGateway gw;
  auto c = MustDial(gw);
  ASSERT_TRUE(c);
  ErrorQueue errors(1);
  std::jthread closer([&] {
    // Close while the reader waits; the read cannot finish any other way.
    gw.WaitForMessages(1);
    EXPECT_TRUE(c->Close("bye", &errors));
  });
  ASSERT_TRUE(c->WriteString("ready", nullptr));
  auto m = c->ReadMessage();
  closer.join();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), kClosedWebsocket);
  EXPECT_EQ(c->GetConnectionStats().received, 0);
  EXPECT_EQ(*errors.try_recv(), "bye");
}

TEST(Close, ADroppedConnectionFailsTheReadAndTheReaderCloses) {
  StandInGateway gw;
  auto c = MustDial(gw);
  ASSERT_TRUE(c);
  gw.Drop();
  auto m = c->ReadMessage();
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error(), kClosedWebsocket);
  EXPECT_TRUE(c->WebsocketStatus());
  ErrorQueue errors(1);
  (void)c->Close(m.error(), &errors);  // the network close may report the peer already gone
  EXPECT_FALSE(c->WebsocketStatus());
  EXPECT_EQ(*errors.try_recv(), m.error());
}

TEST(Concurrency, WritersAndReaderShareOneStream) {
  StandInGateway gw;
  auto c = MustDial(gw);
  ASSERT_TRUE(c);
  constexpr int kWriters = 4, kEach = 40;
  std::jthread reader([&] {
    for (int i = 0; i < 20; ++i) {
      auto m = c->ReadMessage();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->message, "viewer " + std::to_string(i));
    }
  });
  for (int i = 0; i < 20; ++i) gw.SendText("viewer " + std::to_string(i));
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          std::string msg = "w" + std::to_string(w) + " " + std::to_string(i) + " " +
                            std::string(static_cast<std::size_t>(i) * 997, 'a' + static_cast<char>(w));
          EXPECT_TRUE(c->WriteBytes(msg, nullptr));
        }
      });
    }
  }
  reader.join();
  auto got = gw.WaitForMessages(kWriters * kEach);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kWriters * kEach));
  std::vector<int> next(kWriters, 0);
  for (const auto& m : got) {
    int w = m.payload[1] - '0';
    ASSERT_GE(w, 0);
    ASSERT_LT(w, kWriters);
    int i = next[static_cast<std::size_t>(w)]++;
    EXPECT_EQ(m.payload, "w" + std::to_string(w) + " " + std::to_string(i) + " " +
                             std::string(static_cast<std::size_t>(i) * 997, 'a' + static_cast<char>(w)));
  }
}

// A clock that moves only when the dial loop waits.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> waits;
  RetryOptions Options(DialOptions dial) {
    RetryOptions r;
    r.dial = std::move(dial);
    r.now = [this] { return now; };
    r.sleep = [this](std::chrono::milliseconds d, std::stop_token) {
      waits.push_back(d);
      now += d;
      return true;
    };
    return r;
  }
};

TEST(EstablishWsConnection, RetriesThenSucceeds) {
  GatewayOptions o;
  o.refuse_upgrades = 3;
  StandInGateway gw(o);
  FakeTime t;
  auto c = EstablishWsConnection(gw.Url(), {}, t.Options(Direct()));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(t.waits, (std::vector<std::chrono::milliseconds>{3s, 20s, 20s}));
  EXPECT_EQ(gw.UpgradeRequests().size(), 4u);
}

TEST(EstablishWsConnection, GivesUpAfterTheWindow) {
  // A port nobody listens on: every dial is refused at once.
  const int port = FreePort();
  ASSERT_GT(port, 0);
  FakeTime t;
  auto c = EstablishWsConnection("wss://127.0.0.1:" + std::to_string(port) + "/",
                                 {}, t.Options(Direct()));
  ASSERT_FALSE(c.has_value());
  // First failure at 0; attempts at 3, 23, ..., 103 are inside the window, 123 is not.
  std::vector<std::chrono::milliseconds> want{3s, 20s, 20s, 20s, 20s, 20s, 20s};
  EXPECT_EQ(t.waits, want);
}

TEST(EstablishWsConnection, StopEndsTheWait) {
  std::stop_source stop;
  RetryOptions r;
  r.dial = Direct();
  r.first_wait = 1h;
  int dials = 0;
  r.dial_once = [&](std::string_view) -> std::expected<std::shared_ptr<Connection>, std::string> {
    ++dials;
    stop.request_stop();
    return std::unexpected("refused");
  };
  auto c = EstablishWsConnection("wss://localhost:1/", stop.get_token(), r);
  EXPECT_FALSE(c.has_value());
  EXPECT_EQ(dials, 1);
}

}  // namespace
}  // namespace rc::conn

namespace rc::conn {
namespace {

TEST(Session, HandshakeRoundTripAgainstTheStandIn) {
  GatewayOptions o;
  o.handshake_reply =
      "SUCCEEDED\nCLIENT_ID c-77\nFEATURES {\"permissions\":{\"features\":[\"CHAT\"]}}\n";
  StandInGateway gw(o);
  auto c = MustDial(gw);
  ASSERT_TRUE(c);
  rc::commonutils::Commonutilities common;
  rc::commonutils::SettingsJson settings;
  settings.Key = "K1";
  settings.ClientID = "C1";
  settings.Group = "G";
  rc::protocol::HandshakeArgs args;
  args.auth_type = "EMAIL";
  const std::string init = rc::protocol::Handshake(common, settings, args);
  ASSERT_TRUE(c->WriteString(init, nullptr));
  auto reply = c->ReadMessage();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->messageType, MessageType::Text);
  auto granted = rc::protocol::ProtocolCommonParser{}.ParseHandshakeSuccess(reply->message);
  ASSERT_TRUE(granted.ok);
  EXPECT_EQ(granted.settings.Cid, "c-77");
  EXPECT_TRUE(granted.settings.FeatureList.IsChatEnabled);
  auto got = gw.WaitForMessages(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.substr(0, 23), "INIT SESSION 14\nKEY K1\n");

  // A scripted sequence: the next session is refused, the one after it granted.
  gw.ScriptHandshakeReplies({"DISCONNECTED\nDIFFCONN x y gw2.example 8443", "SUCCEEDED"});
  for (const char* want : {"DISCONNECTED\nDIFFCONN x y gw2.example 8443", "SUCCEEDED", "SUCCEEDED"}) {
    auto next = MustDial(gw);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->WriteString(init, nullptr));
    auto r = next->ReadMessage();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->message, want);
  }
}

}  // namespace
}  // namespace rc::conn
