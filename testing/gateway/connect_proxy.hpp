#pragma once
// A small HTTP CONNECT proxy for tests: it opens a tunnel to the requested host and port,
// optionally demands Basic credentials, and records every request head it receives.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rc::testing {

class ConnectProxy {
 public:
  // With `credentials` ("user:password") the proxy answers 407 to requests without them.
  explicit ConnectProxy(std::string credentials = "");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> Requests() const;
  int Tunnels() const { return tunnels_.load(); }

 private:
  void AcceptLoop(std::stop_token stop);
  void Handle(int client, std::stop_token stop);

  std::string expected_auth_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> tunnels_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::list<std::jthread> handlers_;
  std::jthread acceptor_;
};

}  // namespace rc::testing
