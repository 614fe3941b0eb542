#include <gtest/gtest.h>

#include "remotecontrol/conn/websocket.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"

// Runs with HTTPS_PROXY, https_proxy and no_proxy set by the test runner.
namespace rc::conn {
namespace {

const bool kTrust = rc::testing::InstallTestTrust();

TEST(ProxyEnvironment, UpperCaseNameWins) {
  auto env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(env.https_proxy, "http://127.0.0.1:9");
  EXPECT_EQ(env.no_proxy, "exempt.example");
}

TEST(ProxyEnvironment, DialUsesTheProcessProxy) {
  rc::testing::StandInGateway gw;
  // Nothing listens on the discard port: the dial fails at the proxy, the gateway sees nothing.
  auto c = Dial(gw.Url());
  EXPECT_FALSE(c.has_value());
  EXPECT_EQ(gw.TcpAccepts(), 0);
}

}  // namespace
}  // namespace rc::conn
