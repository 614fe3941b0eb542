// A stand-in gateway for the demo: serves one session on loopback with one scripted viewer. It
// grants the handshake, lets a technician join, pings the agent, stops the session, and prints
// each step as it happens and a one-line summary.
//
// Prints "URL <wss url>" and "CA <file>" first, so that a script can point the agent at it.

#include <cstdlib>
#include <iostream>
#include <thread>

#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"

namespace {

using namespace std::chrono_literals;

bool AgentSent(rc::testing::StandInGateway& gw, const std::string& prefix, std::size_t atLeast) {
  for (const auto& m : gw.WaitForMessages(atLeast, 10s))
    if (m.text && m.payload.starts_with(prefix)) return true;
  return false;
}

}  // namespace

int main() {
  const auto started = std::chrono::steady_clock::now();
  rc::testing::InstallTestTrust();
  rc::testing::GatewayOptions options;
  options.handshake_reply =
      "SUCCEEDED\nCLIENT_ID demo-client\nFEATURES {\"permissions\":{\"features\":[\"CHAT\"]}}\n"
      "APP_SETTINGS {\"clipboard_settings\":1,\"notifications\":[]}";
  rc::testing::StandInGateway gateway(options);
  std::cout << "URL " << gateway.Url() << "\nCA " << std::getenv("SSL_CERT_FILE") << std::endl;

  if (!gateway.WaitForSessions(1, 60s)) {
    std::cout << "gateway: no agent connected" << std::endl;
    return 1;
  }
  std::cout << "gateway: agent connected over TLS" << std::endl;
  const bool granted = AgentSent(gateway, "FWD SHARING_STATUS 1", 3);
  std::cout << "gateway: handshake granted, agent reports sharing status "
            << (granted ? "approved" : "missing") << std::endl;

  gateway.SendText(R"(QS{"c_id":"tech-1","CP_TECH_SCREEN_NAME":"Demo Technician","c_tech":"HTML5_WS","state":"UP"})");
  std::cout << "gateway: viewer tech-1 (Demo Technician) joined" << std::endl;

  gateway.SendText("PINGGW demo-echo");
  const bool echoed = AgentSent(gateway, "PINGGW demo-echo", 4);
  std::cout << "gateway: echo " << (echoed ? "answered" : "NOT answered") << std::endl;

  gateway.SendText("STOPMEET");
  std::cout << "gateway: session stopped by the service" << std::endl;
  std::this_thread::sleep_for(300ms);

  const auto received = gateway.Received();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "summary: handshake " << (granted ? "granted" : "failed") << ", viewer joined, echo "
            << (echoed ? "answered" : "missing") << ", session ended; " << received.size()
            << " messages from the agent in " << static_cast<int>(seconds) << " s" << std::endl;
  return granted && echoed ? 0 : 1;
}
