// A gateway's redirect to the next dial: the DIFFCONN refusal or the SWITCHGW line names a host
// and port; the agent rewrites its settings file, reads it back and dials the URL it holds,
// directly or through the proxy. Whatever the gateway names, the next dial goes to that host and
// port or to nowhere: the file and the URL never name a different one.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/commonutils/commonutilities.hpp"
#include "remotecontrol/conn/proxy.hpp"
#include "remotecontrol/protocol/parsers.hpp"

#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzFolder folder("fuzz_redirect");
  static const std::string settings = folder.File("settings.json");
  const std::string text(reinterpret_cast<const char*>(data), size);
  const rc::protocol::ProtocolParser parser;
  std::string host, port;
  if (auto refused = parser.ParseDiffCon(text); refused.ok && refused.kind == "DIFFCONN") {
    host = refused.first;
    port = refused.second;
  } else if (auto sw = parser.ParseGwSwitch(text); sw.ok) {
    host = sw.first;
    port = "443";
  } else {
    return 0;
  }

  // The agent dials only a redirect whose address makes a URL of its own.
  if (!rc::conn::IsGatewayAddress(host, port)) return 0;

  const rc::commonutils::Commonutilities common;
  std::filesystem::remove(settings);
  common.CreateSettingsJSON(settings, "key", port, host, "gw2.example", "-1", "web", "auth", "group", "type");
  auto [loaded, err] = common.LoadSettings(settings);
  if (!err.empty()) {
    // A redirect that cannot be stored leaves no file behind to dial.
    FUZZ_CHECK(!std::filesystem::exists(settings));
    return 0;
  }
  // Read back as written.
  FUZZ_CHECK(loaded.PrimaryGateway == host && loaded.SecondaryGateway == "gw2.example" && loaded.Key == "key");

  auto url = rc::conn::ParseWsUrl(loaded.WebSocketUrlStr);
  FUZZ_CHECK(url.has_value());
  // The dial goes where the gateway said.
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(url->host == lower || "[" + url->host + "]" == lower);
  FUZZ_CHECK(url->port == std::stoul(port));
  FUZZ_CHECK(url->port == loaded.Port);
  FUZZ_CHECK(url->target == "/w_socket");

  rc::conn::ProxyEnvironment env{"http://proxy.example:3128", "exempt.example,.corp.example"};
  auto proxy = rc::conn::ProxyFor(env, url->host, url->port);
  FUZZ_CHECK(proxy.has_value());
  const bool exempt = rc::conn::ProxyExempt(env.no_proxy, url->host, url->port);
  FUZZ_CHECK(proxy->has_value() != exempt);
  if (proxy->has_value()) FUZZ_CHECK((*proxy)->host == "proxy.example" && (*proxy)->port == 3128);
  return 0;
}
