// A stand-in gateway for the demo: serves one session on loopback, grants the handshake, pings
// the agent once, ends the session and prints what the agent sent.
//
// Prints "URL <wss url>" and "CA <file>" first, so that a script can point the agent at it.

#include <cstdlib>
#include <iostream>
#include <thread>

#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"

int main() {
  using namespace std::chrono_literals;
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
  gateway.WaitForMessages(3, 10s);
  gateway.SendText("PINGGW demo");
  gateway.WaitForMessages(4, 10s);
  gateway.SendText("STOPMEET");
  std::this_thread::sleep_for(500ms);
  std::cout << "gateway: the agent sent" << std::endl;
  for (const auto& m : gateway.Received()) {
    std::string shown = m.text ? m.payload : "<" + std::to_string(m.payload.size()) + " bytes>";
    // The init message carries the session key; the demo shows its first line only.
    if (shown.starts_with("INIT")) shown = shown.substr(0, shown.find_first_of("{\n")) + " ...";
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    std::cout << "  " << shown << std::endl;
  }
  return 0;
}
