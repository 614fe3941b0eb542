#pragma once
// The proxy for secure connections named by the environment (HTTPS_PROXY / https_proxy, with
// the exempt hosts of NO_PROXY / no_proxy), and the pieces of a wss URL.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace rc::conn {

struct ProxyEnvironment {
  std::string https_proxy;
  std::string no_proxy;
  // Reads the variables of this process.
  static ProxyEnvironment FromProcess();
};

struct WsUrl {
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 443;
  std::string target;  // path and query, "/" at least
  // The Host header value: the host, with ":port" when the port is not 443.
  std::string HostHeader() const;
};

std::expected<WsUrl, std::string> ParseWsUrl(std::string_view url);

// Whether a host and port that a gateway names for the next dial make a URL that dials exactly
// them: a host of printable ASCII without URL punctuation, a port of 1 to 65535.
bool IsGatewayAddress(std::string_view host, std::string_view port);

struct ProxyTarget {
  std::string host;
  std::uint16_t port = 0;
  // "user:password" percent-decoded, empty without credentials.
  std::string credentials;
};

// The proxy to use for `host`:`port`, or nothing for a direct connection. An error when the
// variable names a proxy that cannot be used.
std::expected<std::optional<ProxyTarget>, std::string> ProxyFor(const ProxyEnvironment& env,
                                                                std::string_view host,
                                                                std::uint16_t port);

// Whether the exempt-host list `no_proxy` covers `host`:`port`.
bool ProxyExempt(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// Whether a proxy's reply to CONNECT opens the tunnel. `received` is everything read so far;
// `header_bytes` how much of it is the reply up to and including its blank line. The error
// quotes the status line with its control characters replaced, so it stays one log line.
std::expected<void, std::string> CheckConnectReply(std::string_view received, std::size_t header_bytes);

}  // namespace rc::conn
