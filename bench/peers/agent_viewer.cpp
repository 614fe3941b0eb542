// The gateway and viewer side of the screen-sharing benchmark for rcagent: a loopback TLS
// WebSocket server that grants the agent's session, lets one technician join, asks for the
// "75_PERCENT" image quality and acknowledges every screen-images frame the moment it arrives,
// counting frames, images and bytes.
//
//   agent_viewer --ca FILE [--stats FILE] [--seconds N]
//
// Writes the certificate authority the agent must trust to FILE, prints "URL <wss url>" once it
// listens, and keeps one line "frames images bytes acks frame_bytes" in the stats file,
// rewritten in place after every frame (bytes: what the TCP connection brought, TLS included).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench/peers/tcp_bytes.hpp"
#include "testing/gateway/test_pki.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The reply sent to the agent's INIT line, newline-separated lines that grant the session.
constexpr std::string_view kGranted =
    "SUCCEEDED\nCLIENT_ID bench-client\nFEATURES {\"permissions\":{\"features\":[\"CHAT\"]}}\n"
    "APP_SETTINGS {\"clipboard_settings\":1,\"notifications\":[]}";
// The technician's join; kQuality names the same id, tech-1, so the two must change together.
constexpr std::string_view kJoin =
    R"(QS {"c_id":"tech-1","c_name":"Bench Viewer","c_role":"VIEWER","c_tech":"HTML5_WS","state":"UP"})";
constexpr std::string_view kQuality = "FWD IMG_QUALITY tech-1 75_PERCENT";

struct Counters {
  std::uint64_t frames = 0, images = 0, acks = 0, frame_bytes = 0;
};

// The whole view must parse: empty text, trailing characters and values that overflow long long
// give nullopt; a leading minus is accepted, so callers check for negatives.
std::optional<long long> Number(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The blank-separated field `index` of the first line of `text`.
std::string_view Field(std::string_view text, int index) {
  // For example, Field("QB 1234 S IB 77", 1) is "1234". Asking past the last blank gives an empty
  // view; for the last field find returns npos, which substr clamps to the line's end.
  const std::string_view line = text.substr(0, text.find('\n'));
  std::size_t pos = 0;
  for (int i = 0; i < index; ++i) {
    pos = line.find(' ', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  return line.substr(pos, line.find(' ', pos) - pos);
}

// Image records in a screen-images frame, or nothing when the body does not add up.
std::optional<int> CountImages(std::string_view frame) {
  const std::size_t header_end = frame.find('\n');
  const auto length = Number(Field(frame, 1));
  // header_end is tested first, so the subtraction only runs when a newline exists; the declared
  // body length must fit in what follows it, and bytes past that length are ignored.
  if (header_end == std::string_view::npos || !length || *length < 0 ||
      static_cast<unsigned long long>(*length) > frame.size() - header_end - 1) {
    return std::nullopt;
  }
  std::string_view body = frame.substr(header_end + 1, static_cast<std::size_t>(*length));
  if (!body.starts_with("CACHE NIL --\n")) return std::nullopt;
  body.remove_prefix(13);
  int images = 0;
  while (body.starts_with("NIMAGEDATA ")) {
    const std::size_t eol = body.find('\n');
    // The third field of each image line is its JPEG byte count; the line and that many bytes are
    // skipped. For example, "NIMAGEDATA a 3\nxyzFINISHED 1" has eol 14, so 14 + 1 + 3 = 18 bytes
    // go and "FINISHED 1" remains.
    const auto jpeg = Number(Field(body, 2));
    if (eol == std::string_view::npos || !jpeg || *jpeg < 0 ||
        static_cast<unsigned long long>(*jpeg) > body.size() - eol - 1) {
      return std::nullopt;
    }
    body.remove_prefix(eol + 1 + static_cast<std::size_t>(*jpeg));
    ++images;
  }
  // The list must end in a FINISHED line; a frame with no images at all counts as zero.
  if (!body.starts_with("FINISHED ")) return std::nullopt;
  return images;
}

class Viewer {
 public:
  Viewer(net::io_context& ioc, ssl::context& tls, std::string stats_path)
      : ioc_(ioc), tls_(tls), acceptor_(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    if (!stats_path.empty()) {
      // A file that cannot be opened is only reported: stats_fd_ stays negative and WriteStats
      // writes nothing.
      stats_fd_ = ::open(stats_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (stats_fd_ < 0) std::perror("agent_viewer: stats file");
    }
  }
  ~Viewer() {
    if (stats_fd_ >= 0) ::close(stats_fd_);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const Counters& counters() const { return counters_; }

  net::awaitable<void> Run() {
    // One agent, one session: later connections wait in the backlog unanswered.
    tcp::socket socket = co_await acceptor_.async_accept(net::use_awaitable);
    // ws_ exists only from here on, which is why WriteStats checks it before TcpBytesReceived
    // dereferences it.
    ws_ = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(std::move(socket), tls_);
    co_await ws_->next_layer().async_handshake(ssl::stream_base::server, net::use_awaitable);
    // A larger message fails the read, which throws out of Run and ends the session through the
    // handler given to co_spawn.
    ws_->read_message_max(64u << 20);
    co_await ws_->async_accept(net::use_awaitable);
    std::cout << "agent connected" << std::endl;
    for (;;) {
      // A fresh buffer per message: msg points into it and is valid only while OnText or OnBinary
      // runs, so anything sent is copied into a std::string.
      beast::flat_buffer buffer;
      co_await ws_->async_read(buffer, net::use_awaitable);
      const std::string_view msg(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (ws_->got_text()) OnText(msg);
      else OnBinary(msg);
    }
  }

  void WriteStats() {
    if (stats_fd_ < 0 || !ws_) return;
    char line[128];
    // Five fields padded to 20 digits, four blanks and a newline always make 105 bytes, so writing
    // at offset 0 replaces the previous line without leaving any of its tail.
    const int n = std::snprintf(line, sizeof line, "%20llu %20llu %20llu %20llu %20llu\n",
                                static_cast<unsigned long long>(counters_.frames),
                                static_cast<unsigned long long>(counters_.images),
                                static_cast<unsigned long long>(TcpBytesReceived()),
                                static_cast<unsigned long long>(counters_.acks),
                                static_cast<unsigned long long>(counters_.frame_bytes));
    if (n > 0 && ::pwrite(stats_fd_, line, static_cast<std::size_t>(n), 0) < 0) {
      std::perror("agent_viewer: stats");
    }
  }

 private:
  void OnText(std::string_view msg) {
    if (msg.starts_with("INIT")) {
      Send(std::string(kGranted));
      // The technician joins once the agent reports its sharing status; a timer stands in
      // should that line never come.
      join_timer_.expires_after(5s);
      // Join cancels this timer, whose wait then completes with an error and does nothing;
      // otherwise it joins after 5 s.
      join_timer_.async_wait([this](beast::error_code ec) {
        if (!ec) Join();
      });
    } else if (msg.starts_with("FWD SHARING_STATUS")) {
      Join();
    }
  }

  void Join() {
    // Runs once whether the status line, the timer or both call it; the queue keeps kJoin ahead of
    // kQuality.
    if (joined_) return;
    joined_ = true;
    join_timer_.cancel();
    Send(std::string(kJoin));
    Send(std::string(kQuality));
    std::cout << "viewer joined" << std::endl;
  }

  void OnBinary(std::string_view msg) {
    // "QB <length> S IB <image time> ...": a screen-images frame, acknowledged at once.
    if (!msg.starts_with("QB ") || Field(msg, 2) != "S" || Field(msg, 3) != "IB") return;
    const auto time = Number(Field(msg, 4));
    const auto images = CountImages(msg);
    if (!time || !images) {
      std::cerr << "agent_viewer: malformed screen-images frame of " << msg.size() << " bytes" << std::endl;
      return;
    }
    // A malformed frame is neither acknowledged nor counted, so acks and frames stay equal.
    Send("IMAGETIME 1 " + std::to_string(*time));
    ++counters_.acks;
    ++counters_.frames;
    counters_.images += static_cast<std::uint64_t>(*images);
    counters_.frame_bytes += msg.size();
    WriteStats();
  }

  void Send(std::string text) {
    // Beast allows one async_write at a time, so messages queue and WriteNext sends them in order;
    // a deque keeps the front string in place while later ones are pushed.
    queue_.push_back(std::move(text));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_->text(true);
    ws_->async_write(net::buffer(queue_.front()), [this](beast::error_code ec, std::size_t) {
      queue_.pop_front();
      // After a failed write the rest of the queue is dropped and writing_ cleared, so a later
      // Send starts writing again.
      if (ec) {
        queue_.clear();
        writing_ = false;
        return;
      }
      WriteNext();
    });
  }

  // The descriptor of the TCP socket beneath the TLS and WebSocket layers, so the count includes
  // TLS records and framing.
  std::uint64_t TcpBytesReceived() { return ::TcpBytesReceived(beast::get_lowest_layer(*ws_).native_handle()); }

  net::io_context& ioc_;
  ssl::context& tls_;
  tcp::acceptor acceptor_;
  std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> ws_;
  net::steady_timer join_timer_{ioc_};
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool joined_ = false;
  Counters counters_;
  int stats_fd_ = -1;
};

int Usage() {
  std::cerr << "usage: agent_viewer --ca FILE [--stats FILE] [--seconds N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca_path, stats_path;
  double seconds = 1e9;
  // Arguments come as flag and value pairs; an even argc means a flag was left without its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--ca") ca_path = argv[i + 1];
    else if (a == "--stats") stats_path = argv[i + 1];
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else return Usage();
  }
  // seconds defaults to 1e9, in effect no limit; a value atof cannot read becomes 0 and is
  // rejected.
  if (ca_path.empty() || argc % 2 == 0 || !(seconds > 0)) return Usage();
  ::signal(SIGPIPE, SIG_IGN);

  const rc::testing::TestCa& ca = rc::testing::TrustedTestCa();
  // The agent must trust this authority; the server certificate is issued for localhost, the host
  // in the printed URL.
  std::ofstream(ca_path) << ca.cert_pem();
  const rc::testing::CertPair pair = ca.Issue({"localhost"});
  ssl::context tls{ssl::context::tls_server};
  tls.use_certificate_chain(net::buffer(pair.cert_pem));
  tls.use_private_key(net::buffer(pair.key_pem), ssl::context::pem);

  net::io_context ioc;
  Viewer viewer(ioc, tls, stats_path);
  // Run's loop never returns on its own, so it ends by an exception such as the read failing when
  // the agent closes; the handler then stops the loop.
  net::co_spawn(ioc, viewer.Run(), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        // The agent closing its connection ends the run as well.
        std::cout << "session ended: " << ex.what() << std::endl;
      }
    }
    ioc.stop();
  });
  net::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
  net::steady_timer deadline(ioc, std::chrono::duration_cast<net::steady_timer::duration>(
                                      std::chrono::duration<double>(seconds)));
  deadline.async_wait([&](beast::error_code ec) {
    if (!ec) ioc.stop();
  });
  std::cout << "URL wss://localhost:" << viewer.port() << "/gateway" << std::endl;
  ioc.run();
  // One last write after the loop stops, so the file holds the final counts; it writes nothing if
  // no agent ever connected.
  viewer.WriteStats();
  const Counters& c = viewer.counters();
  std::cout << "DONE frames " << c.frames << " images " << c.images << " frame_bytes " << c.frame_bytes
            << std::endl;
  return 0;
}
