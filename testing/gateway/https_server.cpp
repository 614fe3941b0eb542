/*
 * Serves HTTPS on a loopback port for tests, one connection at a time. The constructor issues a
 * localhost certificate from the trusted or an untrusted test CA, loads it into an OpenSSL
 * context, binds an ephemeral port and starts Serve on a jthread. Serve accepts each connection in
 * turn; Handle reads one request, records it and answers with a copy of the configured
 * HttpsResponse, which Respond may swap at any time. The destructor stops and joins the thread
 * before it closes the socket and frees the context.
 */
#include "testing/gateway/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/gateway/test_pki.hpp"

namespace rc::testing {

namespace {

// Waits until `fd` is readable or the server stops; false when it stopped.
bool WaitReadable(int fd, std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    // A 50 ms timeout means a stop request is noticed within about 50 ms; a poll error just loops
    // again.
    const int n = ::poll(&p, 1, 50);
    if (n > 0) return true;
  }
  return false;
}

}  // namespace

HttpsServer::HttpsServer(HttpsResponse response, bool trusted) : response_(std::move(response)) {
  const CertPair pair = trusted ? TrustedTestCa().Issue({"localhost"}) : TestCa("untrusted").Issue({"localhost"});
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* certBio = BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("https test server: certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) {
    throw std::runtime_error("https test server: listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, so Serve finds listen_ and ctx_ already set.
  thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
}

HttpsServer::~HttpsServer() {
  // Joining before close keeps Serve from polling a closed socket.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listen_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::Respond(HttpsResponse response) {
  std::lock_guard lock(mu_);
  response_ = std::move(response);
}

std::vector<std::string> HttpsServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::uint64_t HttpsServer::BodyBytesSent() const {
  std::lock_guard lock(mu_);
  return bodySent_;
}

void HttpsServer::Serve(std::stop_token st) {
  // A client that went away makes a write fail here rather than end the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Each connection is handled and closed before the next accept, so clients are served one after
  // another.
  while (WaitReadable(listen_, st)) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd, st);
    ::close(fd);
  }
}

void HttpsServer::Handle(int fd, std::stop_token st) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string request;
  std::size_t want = std::string::npos;
  char buf[4096];
  // Reads until the headers plus the announced body are in. For example, with "\r\n\r\n" at index
  // 96 and Content-Length 20, want is 96 + 4 + 20 = 120. The header is matched only as written, so
  // without it the body length counts as 0.
  while (want == std::string::npos || request.size() < want) {
    // Bytes that OpenSSL has already decrypted do not show up in poll, so they are read before
    // waiting.
    if (SSL_pending(ssl) == 0 && !WaitReadable(fd, st)) break;
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    const auto end = request.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      std::size_t length = 0;
      const auto at = request.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
      want = end + 4 + length;
    }
  }
  HttpsResponse response;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    response = response_;
    // The body count starts again with each request.
    bodySent_ = 0;
  }
  // A stalled response never answers; it drains input until the client closes or the server stops.
  if (response.stall) {
    while (!st.stop_requested() && WaitReadable(fd, st)) {
      if (SSL_read(ssl, buf, sizeof buf) <= 0) break;
    }
    SSL_free(ssl);
    return;
  }
  // Unsized and trickling answers carry no Content-Length, so the client can only read until the
  // connection closes.
  const bool sized = !response.unsized && response.trickle == 0;
  const std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Status\r\n" +
                           (sized ? "Content-Length: " + std::to_string(response.body.size()) + "\r\n" : "") +
                           "Connection: close\r\n\r\n";
  auto send = [&](const std::string& bytes, bool body) {
    if (bytes.empty()) return true;
    if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0) return false;
    if (body) {
      std::lock_guard lock(mu_);
      bodySent_ += bytes.size();
    }
    return true;
  };
  // The && skips the body once the head fails to send.
  bool open = send(head, false) && send(response.body, true);
  const std::string more(response.trickle, 'x');
  // Trickling sends `trickle` bytes of 'x' about every 100 ms (the poll timeout) until a write
  // fails, the client sends or closes, or the server stops.
  while (open && response.trickle > 0 && !st.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      // The client closed or sent something: an answer without end is for a client that listens.
      if (SSL_read(ssl, buf, sizeof buf) <= 0) break;
    }
    open = send(more, true);
  }
  // close_notify is sent only while the connection still took writes.
  if (open) SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace rc::testing
