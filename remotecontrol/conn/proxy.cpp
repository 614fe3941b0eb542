/*
 * Turns a wss URL and the proxy variables into the address to dial and, when needed, the HTTP
 * proxy to tunnel through. ParseWsUrl and ProxyFor share SplitHostPort to cut an authority into
 * host and port. ProxyFor first asks ProxyExempt, which walks the comma-separated exempt list and
 * matches each entry with HostInEntry, and only then parses the proxy value. IsGatewayAddress
 * reuses ParseWsUrl as a round trip, and CheckConnectReply judges the proxy's answer to CONNECT.
 */
#include "remotecontrol/conn/proxy.hpp"

#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace rc::conn {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// At most five digits keep v within 99999, so it cannot overflow; zero and values above 65535 are
// refused, e.g. "65536" gives nothing.
std::optional<std::uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Splits "host", "host:port", "[v6]" or "[v6]:port".
bool SplitHostPort(std::string_view authority, std::string& host, std::optional<std::uint16_t>& port) {
  port.reset();
  // Bracketed form: "[::1]:8443" gives host "::1" and port 8443, while "[]" is refused for its
  // empty host.
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return !host.empty();
    if (rest[0] != ':') return false;
    port = ParsePort(rest.substr(1));
    return port.has_value() && !host.empty();
  }
  std::size_t colon = authority.rfind(':');
  // Exactly one colon means host:port; with two or more, as in a bare "::1", the whole text is the
  // host and no port is taken.
  if (colon != std::string_view::npos && authority.find(':') == colon) {
    host = std::string(authority.substr(0, colon));
    port = ParsePort(authority.substr(colon + 1));
    return port.has_value() && !host.empty();
  }
  host = std::string(authority);
  return !host.empty();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' needs two hex digits after it: "%4" at the end or "%zz" makes the whole decode fail.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// An entry with '/' is a network matched only by an IP host of the same family; an address entry
// matches only that address; anything else is a domain matched exactly or as a parent, so
// ".example.com" covers "a.example.com" but not "badexample.com".
bool HostInEntry(std::string_view host, std::string_view entry) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  const bool host_is_ip = !ec;
  if (entry.find('/') != std::string_view::npos) {
    if (!host_is_ip) return false;
    if (addr.is_v4()) {
      auto net = boost::asio::ip::make_network_v4(std::string(entry), ec);
      return !ec && (net.network() == boost::asio::ip::make_network_v4(addr.to_v4(), net.prefix_length()).network());
    }
    auto net = boost::asio::ip::make_network_v6(std::string(entry), ec);
    return !ec && (net.network() == boost::asio::ip::make_network_v6(addr.to_v6(), net.prefix_length()).network());
  }
  auto entry_addr = boost::asio::ip::make_address(std::string(entry), ec);
  if (!ec) return host_is_ip && entry_addr == addr;
  if (host_is_ip) return false;
  std::string_view domain = entry;
  if (!domain.empty() && domain[0] == '.') domain.remove_prefix(1);
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

// The upper-case name wins; the lower-case one is read only when the upper is unset or empty.
ProxyEnvironment ProxyEnvironment::FromProcess() {
  auto get = [](const char* upper, const char* lower) {
    const char* v = std::getenv(upper);
    if (!v || !*v) v = std::getenv(lower);
    return std::string(v ? v : "");
  };
  return {get("HTTPS_PROXY", "https_proxy"), get("NO_PROXY", "no_proxy")};
}

// A colon in the host marks IPv6, which needs brackets: "::1" on 8443 gives "[::1]:8443", while
// "gw" on 443 gives just "gw".
std::string WsUrl::HostHeader() const {
  std::string h;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) h += '[';
  h += host;
  if (v6) h += ']';
  if (port != 443) {
    h += ':';
    h += std::to_string(port);
  }
  return h;
}

std::expected<WsUrl, std::string> ParseWsUrl(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected("malformed URL: no scheme");
  if (Lower(url.substr(0, sep)) != "wss") {
    return std::unexpected("unsupported URL scheme: only secure WebSocket URLs are dialled");
  }
  std::string_view rest = url.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("malformed URL: user information is not allowed");
  }
  WsUrl out;
  std::optional<std::uint16_t> port;
  if (!SplitHostPort(authority, out.host, port)) return std::unexpected("malformed URL: bad host");
  out.host = Lower(out.host);
  out.port = port.value_or(443);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target[0] != '/') out.target.push_back('/');
  out.target += target;
  return out;
}

bool IsGatewayAddress(std::string_view host, std::string_view port) {
  if (host.empty() || port.empty() || port.size() > 5) return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const unsigned long number = std::stoul(std::string(port));
  if (number == 0 || number > 65535) return false;
  for (char c : host) {
    // Host names travel in ASCII (international names in their ASCII form).
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  const std::string wanted = Lower(host);
  // Any punctuation that would shift the host, port or path makes a field read back differently:
  // host "::1" with port "443" reads back as host "::1:443", while "[::1]" passes through the
  // bracketed comparison.
  auto url = ParseWsUrl("wss://" + std::string(host) + ":" + std::string(port) + "/w_socket");
  return url && url->port == number && url->target == "/w_socket" &&
         (url->host == wanted || "[" + url->host + "]" == wanted);
}

bool ProxyExempt(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  std::string h = Lower(host);
  std::size_t start = 0;
  // The <= bound lets the last entry be read even after a trailing comma; empty entries are
  // skipped.
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = Lower(Trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_host;
    std::optional<std::uint16_t> entry_port;
    // Network entries are kept whole, since their '/' is not a port; an entry the splitter refuses
    // is skipped, not an error.
    if (entry.find('/') != std::string::npos) {
      entry_host = entry;
    } else if (!SplitHostPort(entry, entry_host, entry_port)) {
      continue;
    }
    // An entry with a port exempts only that port; one without covers every port.
    if (entry_port && *entry_port != port) continue;
    if (HostInEntry(h, entry_host)) return true;
  }
  return false;
}

std::expected<std::optional<ProxyTarget>, std::string> ProxyFor(const ProxyEnvironment& env,
                                                                std::string_view host,
                                                                std::uint16_t port) {
  std::string_view raw = Trim(env.https_proxy);
  // Exemption is decided before the variable is parsed, so an exempt host connects directly even
  // when the proxy value is malformed.
  if (raw.empty() || ProxyExempt(env.no_proxy, host, port)) return std::nullopt;
  std::string_view rest = raw;
  std::size_t sep = raw.find("://");
  if (sep != std::string_view::npos) {
    if (Lower(raw.substr(0, sep)) != "http") {
      return std::unexpected("unsupported proxy scheme: only http proxies are supported");
    }
    rest = raw.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyTarget target;
  // The last '@' ends the user information and the first ':' in it splits user from password, so a
  // password may hold a ':'; "u@h" gives credentials "u:".
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    std::size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    auto pass = PercentDecode(colon == std::string_view::npos ? "" : userinfo.substr(colon + 1));
    if (!user || !pass) return std::unexpected("malformed proxy credentials");
    target.credentials = *user;
    target.credentials += ':';
    target.credentials += *pass;
    rest = rest.substr(at + 1);
  }
  std::optional<std::uint16_t> proxy_port;
  if (!SplitHostPort(rest, target.host, proxy_port)) return std::unexpected("malformed proxy address");
  target.port = proxy_port.value_or(80);
  return target;
}

std::expected<void, std::string> CheckConnectReply(std::string_view received, std::size_t header_bytes) {
  // Nothing may follow the proxy's answer before the TLS handshake starts.
  if (header_bytes != received.size()) return std::unexpected(std::string("sent data after its reply"));
  const std::string_view status = received.substr(0, received.find("\r\n"));
  // The code sits at bytes 9 to 11 of the status line: "HTTP/1.1 200 Connection established" opens
  // the tunnel, any other code or version does not.
  if (status.starts_with("HTTP/1.") && status.size() >= 12 && status.substr(9, 3) == "200") return {};
  std::string quoted(status.substr(0, 64));
  for (char& c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return std::unexpected("refused the tunnel: " + quoted);
}

}  // namespace rc::conn
