#pragma once
// A loopback HTTPS server for tests, with a "localhost" certificate of the trusted test CA. It
// answers one request per connection from a script (status, body, an answer that never ends, or
// stalling without an answer) and records every request as it arrived (request line, headers,
// body).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rc::testing {

struct HttpsResponse {
  int status = 200;
  std::string body;
  // Read the request and never answer (until the server stops).
  bool stall = false;
  // No Content-Length: the body ends when the connection closes.
  bool unsized = false;
  // After the body, `trickle` more bytes every 100 ms without end (until the client goes or the
  // server stops); no Content-Length.
  std::size_t trickle = 0;
};

class HttpsServer {
 public:
  // Every request gets `response`. With `trusted` false the certificate comes from a CA nobody
  // trusts, so a client that verifies refuses the server.
  explicit HttpsServer(HttpsResponse response = {}, bool trusted = true);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "localhost:<port>"
  std::string Host() const { return "localhost:" + std::to_string(port_); }
  void Respond(HttpsResponse response);

  // Raw requests received so far (head and body).
  std::vector<std::string> Requests() const;
  // Body bytes sent on the current or last connection.
  std::uint64_t BodyBytesSent() const;

 private:
  void Serve(std::stop_token st);
  void Handle(int fd, std::stop_token st);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  HttpsResponse response_;
  std::vector<std::string> requests_;
  std::uint64_t bodySent_ = 0;
  std::jthread thread_;
};

}  // namespace rc::testing
