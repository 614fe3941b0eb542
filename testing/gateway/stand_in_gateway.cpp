#include "testing/gateway/stand_in_gateway.hpp"

#include <deque>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "testing/gateway/test_pki.hpp"

namespace rc::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using WsStream = websocket::stream<ssl::stream<tcp::socket>>;

namespace {

// raw messages go straight to the TLS stream, bypassing WebSocket framing.
struct Outgoing {
  bool text;
  std::string data;
  bool raw = false;  // bytes for the TLS stream itself, outside any WebSocket frame
};

// Bytes asked of the agent's socket per step of a read, so that a stall takes effect within a
// message.
constexpr std::size_t kReadStep = 64 * 1024;

// queue and writing keep at most one write in flight per stream. A new message waits behind the
// one being written.
struct Session {
  explicit Session(tcp::socket socket, ssl::context& ctx) : ws(std::move(socket), ctx) {}
  WsStream ws;
  std::deque<Outgoing> queue;
  bool writing = false;
  bool stalled = false;  // reading stopped for good
};

}  // namespace

struct StandInGateway::Impl {
  GatewayOptions options;
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  // Held open and never read when stall_tls is set, so the client's TLS handshake waits. Dropping
  // them would close the connections.
  std::vector<tcp::socket> stalled;
  std::shared_ptr<Session> current;  // I/O thread only
  // Messages a test sent before the first session was accepted; the agent's side of the
  // handshake can finish before the accept's completion runs here.
  std::deque<Outgoing> early;  // I/O thread only

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<ReceivedMessage> received;
  std::vector<std::string> upgrade_requests;
  std::deque<std::string> replies;
  std::shared_ptr<const MessageHook> hook;
  int sessions = 0;
  int accepts = 0;

  std::jthread thread;

  // Starts a write chain only when none is running. Otherwise the running chain reaches the new
  // entry itself.
  void Push(const std::shared_ptr<Session>& s, Outgoing out) {
    s->queue.push_back(std::move(out));
    if (!s->writing) WriteNext(s);
  }

  // Before any session exists, messages wait in `early` and are flushed once one is accepted.
  void Deliver(Outgoing out) {
    if (current) {
      Push(current, std::move(out));
    } else {
      early.push_back(std::move(out));
    }
  }

  // The front entry stays queued until its write completes, because the buffer points into it.
  // Later push_backs on a deque leave that element in place. After an error the rest is discarded
  // and writing is cleared, so a later Push starts a new chain.
  void WriteNext(const std::shared_ptr<Session>& s) {
    if (s->queue.empty()) {
      s->writing = false;
      return;
    }
    s->writing = true;
    auto next = [this, s](beast::error_code ec, std::size_t) {
      s->queue.pop_front();
      if (ec) {
        s->queue.clear();
        s->writing = false;
        return;
      }
      WriteNext(s);
    };
    if (s->queue.front().raw) {
      net::async_write(s->ws.next_layer(), net::buffer(s->queue.front().data), std::move(next));
      return;
    }
    s->ws.text(s->queue.front().text);
    s->ws.async_write(net::buffer(s->queue.front().data), std::move(next));
  }

  net::awaitable<void> Serve(tcp::socket socket) {
    {
      std::lock_guard lock(mu);
      ++accepts;
    }
    cv.notify_all();
    // Counted as an accept, but no handshake or session ever follows.
    if (options.stall_tls) {
      stalled.push_back(std::move(socket));
      co_return;
    }
    // A failure to set TCP_NODELAY is ignored.
    beast::error_code nodelay_ignored;
    socket.set_option(tcp::no_delay(true), nodelay_ignored);
    auto s = std::make_shared<Session>(std::move(socket), tls);
    try {
      co_await s->ws.next_layer().async_handshake(ssl::stream_base::server, net::use_awaitable);
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      co_await http::async_read(s->ws.next_layer(), buffer, req, net::use_awaitable);
      std::ostringstream head;
      head << req.base();
      // number counts upgrade requests over all connections from 1. With refuse_upgrades 2, the
      // first two get 503 "busy" and the third is accepted.
      int number;
      {
        std::lock_guard lock(mu);
        upgrade_requests.push_back(head.str());
        number = static_cast<int>(upgrade_requests.size());
      }
      if (number <= options.refuse_upgrades) {
        http::response<http::string_body> res{http::status::service_unavailable, 11};
        res.body() = "busy";
        res.prepare_payload();
        co_await http::async_write(s->ws.next_layer(), res, net::use_awaitable);
        beast::get_lowest_layer(s->ws).close();
        co_return;
      }
      // Zero lifts Beast's message size limit, so large agent messages are read whole.
      s->ws.read_message_max(0);
      co_await s->ws.async_accept(req, net::use_awaitable);
      // Later Send*, Drop and Reset calls go to this session, even while older ones are still
      // reading.
      current = s;
      int number_of_session = 0;
      {
        std::lock_guard lock(mu);
        number_of_session = sessions + 1;
      }
      // Early messages are queued before sessions is raised, so a test that sees WaitForSessions
      // succeed finds them ahead of anything it sends next.
      while (!early.empty()) {
        Push(s, std::move(early.front()));
        early.pop_front();
      }
      {
        std::lock_guard lock(mu);
        ++sessions;
      }
      cv.notify_all();
      // Without reading, the session lives on through `current` and pending writes, and the
      // agent's bytes stay in the socket.
      if (!options.read_messages) co_return;
      net::steady_timer stall(ioc);
      for (;;) {
        beast::flat_buffer message;
        do {
          // A stalled session is never read again; the timer only lets a reset end the wait.
          while (s->stalled && beast::get_lowest_layer(s->ws).is_open()) {
            stall.expires_after(std::chrono::milliseconds(20));
            co_await stall.async_wait(net::use_awaitable);
          }
          co_await s->ws.async_read_some(message, kReadStep, net::use_awaitable);
        } while (!s->ws.is_message_done());
        ReceivedMessage r{s->ws.got_text(), beast::buffers_to_string(message.data()), number_of_session};
        // Checked before the hook runs and before any payload truncation.
        const bool init = r.text && r.payload.starts_with("INIT");
        std::shared_ptr<const MessageHook> call;
        {
          std::lock_guard lock(mu);
          call = hook;
        }
        // Called without mu held, from a copied shared_ptr, so the hook may call gateway methods.
        // Replacing it at the same moment does not destroy it mid-call.
        if (call) (*call)(r);
        if (!r.text && r.payload.size() > options.binary_record_limit) r.payload = std::string();
        std::string reply;
        {
          std::lock_guard lock(mu);
          received.push_back(std::move(r));
          // The last scripted reply is never popped. For replies {A, B}, INITs get A, then B, then
          // B again.
          if (init && !replies.empty()) {
            reply = replies.front();
            if (replies.size() > 1) replies.pop_front();
          }
        }
        cv.notify_all();
        // The reply goes out after the message is recorded and waiters are woken.
        if (!reply.empty()) Push(s, {true, std::move(reply)});
      }
    } catch (const std::exception&) {
      // The agent went away or the session was dropped.
    }
  }

  // Runs `f` with the newest session on the I/O thread and returns what it returns (a default
  // value when there is no session yet).
  template <class T, class F>
  T OnNewest(F f) {
    // Blocks the caller until the I/O thread has run f. Called from the I/O thread itself, it
    // would wait forever, because the posted lambda could not run.
    std::promise<T> done;
    net::post(ioc, [&] { done.set_value(current ? f(*current) : T{}); });
    return done.get_future().get();
  }

  net::awaitable<void> Accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
      // Each connection is served independently, so a stalled or refused one does not hold up
      // later accepts.
      net::co_spawn(ioc, Serve(std::move(socket)), net::detached);
    }
  }
};

StandInGateway::StandInGateway(GatewayOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Seeds the INIT replies. ScriptHandshakeReplies later replaces this seed along with the rest.
  if (!impl_->options.handshake_reply.empty()) {
    impl_->replies.push_back(impl_->options.handshake_reply);
  }
  CertPair pair;
  // One untrusted CA for the whole process, shared by every gateway that asks for it.
  static TestCa untrusted("rc untrusted root");
  switch (impl_->options.cert) {
    case GatewayOptions::Cert::Trusted:
      pair = TrustedTestCa().Issue({"localhost"});
      break;
    case GatewayOptions::Cert::WrongHost:
      pair = TrustedTestCa().Issue({"gateway.invalid"});
      break;
    case GatewayOptions::Cert::Expired:
      pair = TrustedTestCa().Issue({"localhost"}, -30, -1);
      break;
    case GatewayOptions::Cert::Untrusted:
      pair = untrusted.Issue({"localhost"});
      break;
  }
  impl_->tls.use_certificate_chain(net::buffer(pair.cert_pem));
  impl_->tls.use_private_key(net::buffer(pair.key_pem), ssl::context::pem);
  // Port 0 lets the system choose a free port, which port() reads back from the acceptor.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  net::co_spawn(impl_->ioc, impl_->Accept(), net::detached);
  // Accept's endless loop keeps run() busy until the destructor stops the context.
  impl_->thread = std::jthread([this] { impl_->ioc.run(); });
}

StandInGateway::~StandInGateway() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t StandInGateway::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string StandInGateway::Url() const {
  return "wss://localhost:" + std::to_string(port()) + "/gateway";
}

bool StandInGateway::WaitForSessions(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->sessions >= n; });
}

std::vector<ReceivedMessage> StandInGateway::WaitForMessages(std::size_t n,
                                                             std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });
  return impl_->received;
}

std::vector<ReceivedMessage> StandInGateway::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<std::string> StandInGateway::UpgradeRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrade_requests;
}

int StandInGateway::TcpAccepts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepts;
}

// seen survives wake-ups, so each message is tested once. With a zero limit, only messages already
// recorded are checked.
std::optional<ReceivedMessage> StandInGateway::WaitForMatch(
    std::function<bool(const ReceivedMessage&)> match, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  std::size_t seen = 0;
  std::optional<ReceivedMessage> found;
  impl_->cv.wait_for(lock, limit, [&] {
    for (; seen < impl_->received.size() && !found; ++seen) {
      if (match(impl_->received[seen])) found = impl_->received[seen];
    }
    return found.has_value();
  });
  return found;
}

void StandInGateway::OnMessage(MessageHook hook) {
  std::lock_guard lock(impl_->mu);
  // The hook is stored as a shared_ptr so a running call keeps its own copy.
  impl_->hook = hook ? std::make_shared<const MessageHook>(std::move(hook)) : nullptr;
}

void StandInGateway::ScriptHandshakeReplies(std::vector<std::string> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.assign(std::make_move_iterator(replies.begin()),
                        std::make_move_iterator(replies.end()));
}

// Posts run in order on the one I/O thread, so messages reach the session in the order they were
// sent.
void StandInGateway::SendText(std::string text) {
  net::post(impl_->ioc, [this, t = std::move(text)]() mutable {
    impl_->Deliver({true, std::move(t)});
  });
}

void StandInGateway::SendBinary(std::string data) {
  net::post(impl_->ioc, [this, d = std::move(data)]() mutable {
    impl_->Deliver({false, std::move(d)});
  });
}

void StandInGateway::SendRaw(std::string bytes) {
  net::post(impl_->ioc, [this, b = std::move(bytes)]() mutable {
    impl_->Deliver({false, std::move(b), true});
  });
}

// Sent as three separate messages: text, binary, text.
void StandInGateway::SendViewerFrame(std::string header, std::string payload, std::string trailer) {
  SendText(std::move(header));
  SendBinary(std::move(payload));
  SendText(std::move(trailer));
}

// The read in Serve then fails and the session ends. Messages still queued for it are discarded.
void StandInGateway::Drop() {
  impl_->OnNewest<bool>([](Session& s) {
    beast::error_code ec;
    beast::get_lowest_layer(s.ws).close(ec);
    return true;
  });
}

void StandInGateway::Reset() {
  impl_->OnNewest<bool>([](Session& s) {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(s.ws);
    // A zero linger makes close send a TCP reset instead of a normal shutdown.
    socket.set_option(net::socket_base::linger(true, 0), ec);
    socket.close(ec);
    return true;
  });
}

void StandInGateway::StallReading() {
  impl_->OnNewest<bool>([](Session& s) { return s.stalled = true; });
}

// Gives 0 when there is no session or the query fails.
std::size_t StandInGateway::UnreadBytes() {
  return impl_->OnNewest<std::size_t>([](Session& s) {
    beast::error_code ec;
    const std::size_t n = beast::get_lowest_layer(s.ws).available(ec);
    return ec ? 0 : n;
  });
}

}  // namespace rc::testing
