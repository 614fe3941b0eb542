#pragma once
// The stream socket to an X server, opened as the X libraries open it but within a time limit and
// stoppable, and a watchdog that ends a read on it that the server never answers.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/commonutils/files/unique_fd.hpp"

namespace rc::screen {

using Deadline = std::chrono::steady_clock::time_point;

// Connects to display `number` on `host`: for "" or "unix" this machine's local socket (its
// abstract name first, then the path under /tmp/.X11-unix), otherwise TCP port 6000 + number of
// that host. Close-on-exec. Gives up at `deadline` or when `stop` is requested.
std::expected<commonutils::files::UniqueFd, std::string> ConnectXSocket(const std::string& host, int number,
                                                                 Deadline deadline, std::stop_token stop);

// Shuts the socket down at `deadline`, or when `stop` is requested, unless disarmed first: a read
// that waits on it then ends. It works on a descriptor of its own for the socket, so it never
// touches a number that the caller closed and the system handed out again.
class SocketWatchdog {
 public:
  SocketWatchdog(int fd, Deadline deadline, std::stop_token stop);
  ~SocketWatchdog() { Disarm(); }
  SocketWatchdog(const SocketWatchdog&) = delete;
  SocketWatchdog& operator=(const SocketWatchdog&) = delete;

  // False when the socket could not be watched (no descriptor was left for the watchdog).
  bool Armed() const { return static_cast<bool>(fd_); }
  // Ends the watch and waits for the watchdog; true when it shut the socket down.
  bool Disarm();

 private:
  void Watch(Deadline deadline, std::stop_token stop);

  commonutils::files::UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace rc::screen
