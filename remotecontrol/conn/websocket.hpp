#pragma once
// Dialling the gateway: one attempt (`Dial`) and the retry window (`EstablishWsConnection`).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "remotecontrol/conn/connection.hpp"
#include "remotecontrol/conn/proxy.hpp"

namespace rc::conn {

struct DialOptions {
  Timeouts timeouts;
  // The proxy variables; absent: read from the process environment at each dial.
  std::optional<ProxyEnvironment> proxy;
};

// One dial of a wss URL: TCP (through the proxy when one applies), TLS verified against the
// system's trusted roots and the host name, then the WebSocket opening handshake, all within
// the handshake time-out.
std::expected<std::shared_ptr<Connection>, std::string> Dial(std::string_view url,
                                                             const DialOptions& options = {});

struct RetryOptions {
  DialOptions dial;
  std::chrono::milliseconds first_wait{std::chrono::seconds(3)};
  std::chrono::milliseconds next_wait{std::chrono::seconds(20)};
  std::chrono::milliseconds window{std::chrono::seconds(120)};
  // The clock that measures the window; steady clock when absent.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits the given time; false when stopped first. A stoppable wait when absent.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
  // One dial; `Dial` with the options above when absent.
  std::function<std::expected<std::shared_ptr<Connection>, std::string>(std::string_view)> dial_once;
};

// Dials until a connection stands or the first failure that comes `window` or more after the
// first failure of this call; waits `first_wait` after the first failure and `next_wait` after
// each later one.
std::expected<std::shared_ptr<Connection>, std::string> EstablishWsConnection(
    std::string_view url, std::stop_token stop = {}, const RetryOptions& options = {});

}  // namespace rc::conn
