/*
 * Dials the gateway again and again until one attempt opens a connection, the stop token ends a
 * wait, or attempts keep failing past a window measured from the first failure, whose error is
 * then returned. The clock, the sleep and the single dial are taken from the options when set, so
 * each can be replaced.
 */
#include <ctime>

#include <fmt/format.h>

#include "internal/logger/logger.hpp"
#include "remotecontrol/conn/websocket.hpp"
#include "remotecontrol/sys/queue/sleep.hpp"

namespace rc::conn {

namespace {

constexpr std::string_view kTag = "Conn::EstablishWsConnection::";
constexpr std::string_view kTagBlank = "Conn::EstablishWsConnection:: ";

std::string WallClockText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

}  // namespace

std::expected<std::shared_ptr<Connection>, std::string> EstablishWsConnection(
    std::string_view url, std::stop_token stop, const RetryOptions& options) {
  auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = options.sleep ? options.sleep : queue::SleepFor;
  auto dial = options.dial_once ? options.dial_once : [&](std::string_view u) {
    return Dial(u, options.dial);
  };
  // Set only once, so later failures are measured against the first and the window never slides
  // forward.
  std::optional<std::chrono::steady_clock::time_point> first_failure;
  for (;;) {
    auto conn = dial(url);
    if (conn) {
      logger::Println(kTag, " connection has been established");
      return conn;
    }
    std::chrono::milliseconds wait;
    if (!first_failure) {
      first_failure = now();
      logger::Println(kTag, " Connection with server failed at ", WallClockText());
      logger::Println(kTagBlank, conn.error());
      wait = options.first_wait;
    } else if (now() - *first_failure < options.window) {
      logger::Println(kTagBlank,
                      "Restarting agent loop as failure time is within 2 minute window from last "
                      "failure");
      wait = options.next_wait;
    } else {
      // Past the window the latest error is returned at once, without another wait.
      return std::unexpected(conn.error());
    }
    if (!sleep(wait, stop)) return std::unexpected("stopped while waiting to dial again");
  }
}

}  // namespace rc::conn
