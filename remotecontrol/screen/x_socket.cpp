/*
 * Opens the X server's stream socket directly. ConnectXSocket picks either the local socket
 * (abstract name first, then the filesystem path) or a TCP name lookup, and each address goes
 * through ConnectTo. ConnectTo makes a non-blocking socket and, while a connect is in progress,
 * polls in slices of at most 50 ms, so a stop request or the deadline is seen soon. A local server
 * with a full queue is retried every 20 ms until the deadline. SocketWatchdog runs one thread per
 * watch that waits until it is disarmed, stopped or past the deadline, and shuts down its own
 * duplicate descriptor unless it was disarmed; Disarm, also called by the destructor, joins that
 * thread.
 */
#include "remotecontrol/screen/x_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "remotecontrol/sys/queue/sleep.hpp"

namespace rc::screen {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kXTcpPort = 6000;
// A full queue of new connections at a local server is tried again after this long.
constexpr auto kBusyRetry = std::chrono::milliseconds(20);
// Upper bound of one poll, so a stop request is noticed within about this long even when the
// deadline is far off.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

std::string ErrnoText(int err) { return std::strerror(err); }

// Checked at the moment of giving up, so the message tells a stop apart from a timeout.
std::string GaveUp(const std::stop_token& stop) {
  return stop.stop_requested() ? "stopped while connecting to the X server" : "no connection to the X server in time";
}

bool Over(Deadline deadline, const std::stop_token& stop) {
  return stop.stop_requested() || Clock::now() >= deadline;
}

// Waits for the connect in progress on `fd` to finish; its error, or none.
std::expected<void, std::string> FinishConnect(int fd, Deadline deadline, const std::stop_token& stop) {
  for (;;) {
    if (Over(deadline, stop)) return std::unexpected(GaveUp(stop));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    // The wait is the time left, clamped to 1..50 ms: a remainder under 1 ms still polls 1 ms, and
    // a 3 s remainder polls 50 ms and loops back to the deadline check.
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, kPollSlice.count())));
    // EINTR and a timed-out poll (zero) both go round the loop again.
    if (r < 0 && errno != EINTR) return std::unexpected(ErrnoText(errno));
    if (r > 0) break;
  }
  // Writability only says the connect finished; SO_ERROR tells whether it succeeded, and a failing
  // getsockopt reports its own errno instead.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return std::unexpected(ErrnoText(err));
  return {};
}

// One address, without blocking past the deadline.
std::expected<commonutils::files::UniqueFd, std::string> ConnectTo(int family, const sockaddr* addr, socklen_t length,
                                                            Deadline deadline, const std::stop_token& stop) {
  for (;;) {
    if (Over(deadline, stop)) return std::unexpected(GaveUp(stop));
    // A fresh socket for each attempt; the previous one is closed by UniqueFd when the loop turns.
    commonutils::files::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(ErrnoText(errno));
    // An interrupted connect is restarted at once on the same socket.
    int r = ::connect(fd.get(), addr, length);
    while (r != 0 && errno == EINTR) r = ::connect(fd.get(), addr, length);
    if (r == 0) return fd;
    if (errno == EINPROGRESS) {
      // A connect still in progress is waited for within the same deadline and stop token.
      if (auto done = FinishConnect(fd.get(), deadline, stop); !done) return std::unexpected(done.error());
      return fd;
    }
    // A local server that takes no new connections now (its queue is full, or it is stopped).
    if (errno != EAGAIN) return std::unexpected(ErrnoText(errno));
    // Sleeps until the retry time or a stop; the loop head then checks the stop and the deadline.
    queue::SleepFor(kBusyRetry, stop);
  }
}

std::expected<commonutils::files::UniqueFd, std::string> ConnectLocal(int number, Deadline deadline,
                                                               const std::stop_token& stop) {
  // Display 0 gives the path /tmp/.X11-unix/X0.
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the leading NUL of the abstract form and for the terminating NUL of the path
  // form.
  if (path.size() + 1 >= sizeof addr.sun_path) return std::unexpected(std::string("bad display number"));
  // The abstract name: a NUL byte, then the path; its length counts no terminating NUL.
  path.copy(addr.sun_path + 1, path.size());
  auto abstract = ConnectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr),
                            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size()), deadline, stop);
  // Any failure of the abstract name falls back to the filesystem path, unless time has run out or
  // a stop was requested.
  if (abstract || Over(deadline, stop)) return abstract;
  // Cleared again so the path now starts at sun_path[0]; this length does count the terminating
  // NUL.
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  return ConnectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1), deadline, stop);
}

std::expected<commonutils::files::UniqueFd, std::string> ConnectTcp(std::string host, int number, Deadline deadline,
                                                             const std::stop_token& stop) {
  // Keeps 6000 + number within the 16-bit port range: 59535 is the largest number allowed.
  if (number > 65535 - kXTcpPort) return std::unexpected(std::string("bad display number"));
  // Strips the brackets of an IPv6 literal, so [::1] is looked up as ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The name lookup is bounded by the resolver's own limits.
  if (const int r = ::getaddrinfo(host.c_str(), std::to_string(kXTcpPort + number).c_str(), &hints, &found); r != 0)
    return std::unexpected(std::string(::gai_strerror(r)));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::string error = "no address";
  // Tries the resolved addresses in order; the first that connects wins, and the last error
  // becomes the message.
  for (const addrinfo* a = found; a; a = a->ai_next) {
    auto fd = ConnectTo(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, stop);
    if (fd) {
      const int on = 1;
      ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    error = fd.error();
    // No further addresses are tried once the deadline passes or a stop is requested.
    if (Over(deadline, stop)) break;
  }
  return std::unexpected(error);
}

}  // namespace

std::expected<commonutils::files::UniqueFd, std::string> ConnectXSocket(const std::string& host, int number,
                                                                 Deadline deadline, std::stop_token stop) {
  // Negative numbers are refused here; ConnectTcp bounds them from above.
  if (number < 0) return std::unexpected(std::string("bad display number"));
  if (host.empty() || host == "unix") return ConnectLocal(number, deadline, stop);
  return ConnectTcp(host, number, deadline, stop);
}

// Duplicates the caller's descriptor; when none is left, fd_ stays empty, no thread starts and
// Armed reports false.
SocketWatchdog::SocketWatchdog(int fd, Deadline deadline, std::stop_token stop)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
  if (fd_) thread_ = std::thread([this, deadline, stop = std::move(stop)] { Watch(deadline, stop); });
}

void SocketWatchdog::Watch(Deadline deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Returns when Disarm sets disarmed_, the stop token is requested or the deadline passes; the
  // predicate also covers spurious wakeups.
  cv_.wait_until(lock, stop, deadline, [this] { return disarmed_; });
  // When not disarmed, shutting down the duplicate shuts the shared socket, so a read blocked on
  // the caller's descriptor returns.
  if (disarmed_) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  fired_ = true;
}

bool SocketWatchdog::Disarm() {
  {
    std::lock_guard lock(mu_);
    disarmed_ = true;
  }
  cv_.notify_all();
  // Joining before reading fired_ makes its value final.
  if (thread_.joinable()) thread_.join();
  // Closes the duplicate; a second Disarm finds no thread and no descriptor and returns the same
  // fired_.
  fd_.reset();
  return fired_;
}

}  // namespace rc::screen
