/*
 * Runs an HTTP CONNECT proxy on a loopback port chosen by the kernel. An acceptor thread starts
 * one jthread per client, which reads the request head, records it, checks the method and, when
 * credentials were given, the Basic Proxy-Authorization header, dials the target and then copies
 * bytes both ways until one side ends. One eventfd shared by all the threads is written by the
 * destructor, so every blocking poll returns and the threads end before the sockets are closed.
 */
#include "testing/gateway/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace rc::testing {

namespace {

// Loops because send may write only part; MSG_NOSIGNAL turns a closed peer into an error instead
// of SIGPIPE.
bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Waits until `fd` is readable; false when the proxy is stopping.
bool WaitReadable(int fd, int wake_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Any event on the wake descriptor means stopping, even when `fd` is readable too; nothing
    // reads the eventfd, so once written it stays readable for every waiter.
    if (r < 0 || fds[1].revents) return false;
    return true;
  }
}

int Dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A failed resolution gives -1, which Handle answers with 502.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  // Tries each resolved address in turn and keeps the first that connects.
  for (addrinfo* a = list; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(std::string credentials) {
  if (!credentials.empty()) {
    // Base64 takes 4 characters per 3 bytes, rounded up, plus 1 for the terminating NUL: 7 bytes
    // need 4 * 3 + 1 = 13, and n comes back as 12.
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(credentials.data()),
                            static_cast<int>(credentials.size()));
    encoded.resize(static_cast<std::size_t>(n));
    expected_auth_ = "Basic " + encoded;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname reads it back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("proxy cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
}

ConnectProxy::~ConnectProxy() {
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  // The eventfd was written first, so a thread blocked in poll returns and sees the stop.
  acceptor_.request_stop();
  acceptor_.join();
  handlers_.clear();  // joins every tunnel; each sees the wake descriptor
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ConnectProxy::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!WaitReadable(listen_fd_, wake_fd_)) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only the acceptor thread adds to handlers_, and the destructor touches it only after joining
    // that thread.
    handlers_.emplace_back([this, client](std::stop_token st) { Handle(client, st); });
  }
}

void ConnectProxy::Handle(int client, std::stop_token stop) {
  std::string head;
  char buf[16384];
  // Reads until the blank line ending the head, or until 8192 bytes have arrived, after which the
  // head is parsed as it stands.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    if (!WaitReadable(client, wake_fd_)) {
      ::close(client);
      return;
    }
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
  }
  // "CONNECT host:port HTTP/1.1"
  std::string line = head.substr(0, head.find("\r\n"));
  // The method comes before the first space and the authority between the first and last spaces:
  // "CONNECT host:443 HTTP/1.1" gives "host:443".
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  std::string method = line.substr(0, sp1);
  std::string authority = sp1 < sp2 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
  // The last colon is used, so "[::1]:443" splits into "[::1]" and "443".
  std::size_t colon = authority.rfind(':');
  if (method != "CONNECT" || colon == std::string::npos) {
    SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  if (!expected_auth_.empty() &&
      head.find("\r\nProxy-Authorization: " + expected_auth_ + "\r\n") == std::string::npos) {
    SendAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  std::string host = authority.substr(0, colon);
  // Brackets around an IPv6 literal are dropped: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int upstream = Dial(host, authority.substr(colon + 1));
  if (upstream < 0) {
    SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Counts only tunnels that were established.
  ++tunnels_;
  pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A write to the wake descriptor ends the tunnel.
    if (fds[2].revents) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // A hangup or error also leads to recv, which returns 0 or fails and ends the tunnel.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Slot 1 - i is the other side, so client bytes go upstream and upstream bytes go to the
      // client.
      if (n <= 0 || !SendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace rc::testing
