#include "remotecontrol/conn/websocket.hpp"

#include "remotecontrol/conn/base64.hpp"

#include "internal/logger/logger.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace rc::conn {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

std::mutex& ConnectionLock() {
  static std::mutex lock;
  return lock;
}

namespace {

using Stream = websocket::stream<ssl::stream<tcp::socket>>;

// Runs `f` on the I/O thread and waits for the value it hands to its completion callback. When
// the callback is dropped without being called (a fault on the I/O thread unwound the operation),
// the caller gets `lost` instead of waiting for ever.
template <class T, class F>
T RunOn(net::io_context& ioc, F f, T lost) {
  struct State {
    std::promise<T> promise;
    std::atomic<bool> set{false};
    T lost;
    void Set(T value) {
      if (!set.exchange(true)) promise.set_value(std::move(value));
    }
  };
  auto state = std::make_shared<State>();
  state->lost = std::move(lost);
  auto result = state->promise.get_future();
  std::shared_ptr<void> guard(nullptr, [state](void*) { state->Set(state->lost); });
  auto done = [state, guard](T value) { state->Set(std::move(value)); };
  guard.reset();
  net::post(ioc, [&f, done = std::move(done)]() mutable { f(std::move(done)); });
  return result.get();
}

// Bytes asked of the network per step of a read, so memory follows what arrived rather than
// the length a frame header announces.
constexpr std::size_t kReadStep = 64 * 1024;

// One operation's deadline. Both flags are touched on the I/O thread; `expired` is read by the
// caller after the operation has completed.
struct Deadline {
  std::atomic<bool> expired{false};
  bool finished = false;  // a timer that fires after this must not drop the socket
};

// One message being read; shared with the I/O thread, so an operation that outlives its caller
// never writes into freed memory.
struct Incoming {
  std::string payload;
  decltype(net::dynamic_buffer(payload, kMaxMessageBytes)) buffer{net::dynamic_buffer(payload, kMaxMessageBytes)};
};

std::string ErrorText(std::string_view what, const boost::system::error_code& ec) {
  return std::string(what) + ": " + ec.message();
}

// Replaces whatever `socket` held by a new one for `protocol` that is close-on-exec from its
// first moment: Asio opens sockets without the flag, and a program started meanwhile on another
// thread would inherit the connection.
void OpenClosedOnExec(tcp::socket& socket, const tcp& protocol) {
  boost::system::error_code ec;
  socket.close(ec);
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category());
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec);
  }
}

// The I/O side of one connection: every operation on the stream runs on its one thread.
class WebSocket final : public Connection {
 public:
  explicit WebSocket(Timeouts timeouts)
      : timeouts_(timeouts),
        work_(net::make_work_guard(ioc_)),
        tls_(ssl::context::tls_client),
        write_timer_(ioc_),
        read_timer_(ioc_),
        dial_timer_(ioc_),
        resolver_(ioc_) {
    thread_ = std::jthread([this] {
      // No fault of one operation ends the I/O thread: the connection is dropped instead, and
      // the waiting caller gets an error.
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          logger::Println("Conn::WebSocket::", std::string(" I/O fault, dropping the connection "),
                          std::string(e.what()));
        } catch (...) {
          logger::Println("Conn::WebSocket::", std::string(" I/O fault, dropping the connection"));
        }
        DropSocket();
      }
    });
  }

  ~WebSocket() override {
    net::post(ioc_, [this] { DropSocket(); });
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  // One attempt; runs the whole opening on the I/O thread.
  std::expected<void, std::string> Open(const WsUrl& url, const std::optional<ProxyTarget>& proxy);

  std::expected<void, std::string> Close(std::string cause, ErrorQueue* errors) override {
    std::lock_guard lock(ConnectionLock());
    if (!running_) return {};
    return CloseLocked(std::move(cause), errors);
  }

  ConnectionStats GetConnectionStats() override {
    std::lock_guard lock(ConnectionLock());
    ConnectionStats stats{sent_, received_};
    sent_ = received_ = 0;
    return stats;
  }

  std::expected<Message, std::string> ReadMessage() override;

  void SetWSClose() override {}

  bool WebsocketStatus() override {
    std::lock_guard lock(ConnectionLock());
    return running_;
  }

  std::expected<void, std::string> WriteBytes(std::string_view data, ErrorQueue* errors) override {
    return Write(data, false, errors);
  }
  std::expected<void, std::string> WriteString(std::string_view text, ErrorQueue* errors) override {
    return Write(text, true, errors);
  }

 private:
  net::awaitable<void> OpenSteps(WsUrl url, std::optional<ProxyTarget> proxy);
  net::awaitable<void> Tunnel(const WsUrl& url, const ProxyTarget& proxy);
  std::expected<void, std::string> Write(std::string_view data, bool text, ErrorQueue* errors);

  // Caller holds the connection lock.
  std::expected<void, std::string> CloseLocked(std::string cause, ErrorQueue* errors) {
    running_ = false;
    if (errors) errors->try_send(std::move(cause));
    return RunOn<std::expected<void, std::string>>(
        ioc_,
        [this](auto done) {
          boost::system::error_code ec = DropSocket();
          done(ec ? std::expected<void, std::string>(std::unexpected(ErrorText("close", ec)))
                  : std::expected<void, std::string>());
        },
        std::unexpected(std::string("close: I/O fault")));
  }

  // On the I/O thread: one step of a read, then the next until the message is complete.
  template <class Done>
  void ReadStep(std::shared_ptr<Incoming> in, std::shared_ptr<Deadline> deadline, Done done) {
    stream_->async_read_some(in->buffer, kReadStep,
                             [this, in, deadline, done = std::move(done)](boost::system::error_code e,
                                                                          std::size_t) mutable {
                               if (!e && !stream_->is_message_done()) {
                                 ReadStep(std::move(in), std::move(deadline), std::move(done));
                                 return;
                               }
                               deadline->finished = true;
                               read_timer_.cancel();
                               done(e);
                             });
  }

  // On the I/O thread: ends every operation in progress.
  boost::system::error_code DropSocket() {
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(*stream_);
    if (socket.is_open()) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ec);
    }
    return ec;
  }

  Timeouts timeouts_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  ssl::context tls_;
  std::unique_ptr<Stream> stream_ = std::make_unique<Stream>(ioc_, tls_);
  net::steady_timer write_timer_;
  net::steady_timer read_timer_;
  net::steady_timer dial_timer_;
  tcp::resolver resolver_;
  std::atomic<bool> dial_timed_out_{false};
  bool dial_finished_ = false;  // I/O thread only
  std::jthread thread_;

  // Guarded by the connection lock.
  bool running_ = false;
  std::int64_t sent_ = 0;
  std::int64_t received_ = 0;
};

net::awaitable<void> WebSocket::Tunnel(const WsUrl& url, const ProxyTarget& proxy) {
  auto& socket = beast::get_lowest_layer(*stream_);
  const std::string authority =
      (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.credentials.empty()) {
    request += "Proxy-Authorization: Basic " + Base64Encode(proxy.credentials) + "\r\n";
  }
  request += "\r\n";
  co_await net::async_write(socket, net::buffer(request), net::use_awaitable);
  if (dial_timed_out_.load()) throw std::runtime_error("opening handshake timed out");
  std::string reply;
  auto buffer = net::dynamic_buffer(reply, 16384);
  std::size_t n = co_await net::async_read_until(socket, buffer, "\r\n\r\n", net::use_awaitable);
  if (auto opened = CheckConnectReply(reply, n); !opened) throw std::runtime_error(opened.error());
}

net::awaitable<void> WebSocket::OpenSteps(WsUrl url, std::optional<ProxyTarget> proxy) {
  auto& socket = beast::get_lowest_layer(*stream_);
  const std::string& host = proxy ? proxy->host : url.host;
  const std::uint16_t port = proxy ? proxy->port : url.port;
  // After the time-out has dropped the socket, no later step may open it again.
  auto check = [this] {
    if (dial_timed_out_.load()) throw std::runtime_error("opening handshake timed out");
  };
  // A failure on the way to a proxy names the proxy, so the user knows which address to fix;
  // its credentials are never part of the text.
  const std::string proxyName = proxy ? "proxy " + proxy->host + ":" + std::to_string(proxy->port) + ": " : "";
  try {
    auto endpoints = co_await resolver_.async_resolve(host, std::to_string(port), net::use_awaitable);
    // Each address in turn, as net::async_connect would, each on a socket opened here.
    boost::system::error_code failed = net::error::not_found;
    for (const auto& entry : endpoints) {
      check();
      OpenClosedOnExec(socket, entry.endpoint().protocol());
      std::tie(failed) = co_await socket.async_connect(entry.endpoint(), net::as_tuple(net::use_awaitable));
      if (!failed || failed == net::error::operation_aborted) break;
    }
    check();
    if (failed) throw boost::system::system_error(failed);
    // Small lines (acknowledgements, input answers) go out at once instead of waiting for the
    // peer's delayed acknowledgement of the previous segment.
    boost::system::error_code nodelay_ignored;
    socket.set_option(net::ip::tcp::no_delay(true), nodelay_ignored);
    if (proxy) co_await Tunnel(url, *proxy);
  } catch (const boost::system::system_error& e) {
    if (!proxy) throw;
    throw std::runtime_error(proxyName + e.code().message());
  } catch (const std::runtime_error& e) {
    if (!proxy || dial_timed_out_.load()) throw;
    throw std::runtime_error(proxyName + e.what());
  }

  auto& tls = stream_->next_layer();
  boost::system::error_code not_ip;
  net::ip::make_address(url.host, not_ip);
  // Server names are host names; an address literal is sent without one.
  if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
    throw std::runtime_error("cannot set the TLS server name");
  }
  tls.set_verify_mode(ssl::verify_peer);
  // OpenSSL checks the name itself, so a failed check is told apart from an untrusted issuer or
  // an expired certificate in the verify result.
  X509_VERIFY_PARAM* param = SSL_get0_param(tls.native_handle());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int named = not_ip ? X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size())
                           : X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
  if (named != 1) throw std::runtime_error("cannot set the name to verify");
  try {
    co_await tls.async_handshake(ssl::stream_base::client, net::use_awaitable);
  } catch (const boost::system::system_error& e) {
    const long verify = SSL_get_verify_result(tls.native_handle());
    if (verify == X509_V_OK) throw;
    throw std::runtime_error(e.code().message() + ": " + X509_verify_cert_error_string(verify));
  }
  check();

  stream_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
  stream_->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  stream_->write_buffer_bytes(4096);
  stream_->read_message_max(kMaxMessageBytes);
  co_await stream_->async_handshake(url.HostHeader(), url.target, net::use_awaitable);
  // A close the stream starts itself (a message over the limit) waits at most this long for the
  // peer's answer.
  stream_->set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
}

std::expected<void, std::string> WebSocket::Open(const WsUrl& url,
                                                 const std::optional<ProxyTarget>& proxy) {
  boost::system::error_code ec;
  tls_.set_default_verify_paths(ec);
  if (ec) return std::unexpected(ErrorText("trusted roots", ec));
  SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);

  auto result = RunOn<std::string>(ioc_, [&](auto done) {
    dial_timer_.expires_after(timeouts_.handshake);
    dial_timer_.async_wait([this](boost::system::error_code e) {
      if (e || dial_finished_) return;
      dial_timed_out_.store(true);
      resolver_.cancel();
      DropSocket();
    });
    net::co_spawn(ioc_, OpenSteps(url, proxy), [this, done](std::exception_ptr error) {
      dial_finished_ = true;
      dial_timer_.cancel();
      std::string text;
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
          text = e.code().message();
        } catch (const std::exception& e) {
          text = e.what();
          if (text.empty()) text = "dial failed";
        }
      }
      done(std::move(text));
    });
  }, std::string("dial failed: I/O fault"));
  if (dial_timed_out_.load()) return std::unexpected("opening handshake timed out");
  if (!result.empty()) return std::unexpected(result);
  std::lock_guard lock(ConnectionLock());
  running_ = true;
  return {};
}

std::expected<void, std::string> WebSocket::Write(std::string_view data, bool text,
                                                  ErrorQueue* errors) {
  std::lock_guard lock(ConnectionLock());
  // Nothing goes out, and the caller learns it: a sender must not go on into a dead connection.
  if (!running_) return std::unexpected(std::string(kClosedWebsocket));
  auto deadline = std::make_shared<Deadline>();
  auto ec = RunOn<boost::system::error_code>(ioc_, [&, deadline](auto done) {
    write_timer_.expires_after(timeouts_.write);
    write_timer_.async_wait([this, deadline](boost::system::error_code e) {
      if (e || deadline->finished) return;
      deadline->expired.store(true);
      DropSocket();
    });
    stream_->text(text);
    stream_->async_write(net::buffer(data.data(), data.size()),
                         [this, done, deadline](boost::system::error_code e, std::size_t) {
                           deadline->finished = true;
                           write_timer_.cancel();
                           done(e);
                         });
  }, boost::system::error_code(net::error::operation_aborted));
  sent_ += static_cast<std::int64_t>(data.size());
  if (!ec) return {};
  std::string error = deadline->expired.load() ? "write deadline passed" : ErrorText("write", ec);
  (void)CloseLocked(error, errors);
  return std::unexpected(error);
}

std::expected<Message, std::string> WebSocket::ReadMessage() {
  auto in = std::make_shared<Incoming>();
  auto deadline = std::make_shared<Deadline>();
  using Outcome = std::pair<boost::system::error_code, bool>;  // error, text message
  const Outcome outcome = RunOn<Outcome>(
      ioc_,
      [&, deadline](auto done) {
        read_timer_.expires_after(timeouts_.read);
        read_timer_.async_wait([this, deadline](boost::system::error_code e) {
          if (e || deadline->finished) return;
          deadline->expired.store(true);
          DropSocket();
        });
        ReadStep(in, deadline,
                 [this, done](boost::system::error_code e) { done(Outcome{e, !e && stream_->got_text()}); });
      },
      Outcome{net::error::operation_aborted, false});
  Message message;
  message.message = std::move(in->payload);
  message.messageType = outcome.second ? MessageType::Text : MessageType::Binary;
  std::lock_guard lock(ConnectionLock());
  if (!running_) return std::unexpected(std::string(kClosedWebsocket));
  received_ += static_cast<std::int64_t>(message.message.size());
  if (const auto& ec = outcome.first) {
    if (deadline->expired.load()) return std::unexpected(std::string("read deadline passed"));
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return std::unexpected("read: message larger than " + std::to_string(kMaxMessageBytes) + " bytes");
    }
    return std::unexpected(ErrorText("read", ec));
  }
  return message;
}

}  // namespace

std::expected<std::shared_ptr<Connection>, std::string> Dial(std::string_view url,
                                                             const DialOptions& options) {
  auto parsed = ParseWsUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto proxy = ProxyFor(options.proxy ? *options.proxy : ProxyEnvironment::FromProcess(),
                        parsed->host, parsed->port);
  if (!proxy) return std::unexpected(proxy.error());
  auto ws = std::make_shared<WebSocket>(options.timeouts);
  auto opened = ws->Open(*parsed, *proxy);
  if (!opened) return std::unexpected(opened.error());
  return ws;
}

}  // namespace rc::conn
