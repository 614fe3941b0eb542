#include "testing/gateway/scripted_viewer.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "testing/gateway/test_pki.hpp"
#include "testing/gateway/viewer_test_helpers.hpp"
#include "testing/temp_dir.hpp"

namespace rc::testing {
namespace {

const bool kTrust = InstallTestTrust();

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;

// Plays the agent's end of the connection: TLS verified against the test CA, blocking calls that
// give up after 20 s.
class AgentSide {
 public:
  explicit AgentSide(std::uint16_t port) : ws_(ioc_, tls_) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(ssl::verify_peer);
    auto& tcp = boost::beast::get_lowest_layer(ws_);
    tcp.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    const timeval limit{20, 0};
    setsockopt(tcp.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(tcp.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    ws_.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    ws_.next_layer().handshake(ssl::stream_base::client);
    ws_.handshake("localhost", "/gateway");
  }

  void Binary(const std::string& data) {
    ws_.binary(true);
    ws_.write(net::buffer(data));
  }
  void Text(const std::string& data) {
    ws_.text(true);
    ws_.write(net::buffer(data));
  }
  std::string Read() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return "read failed: " + ec.message();
    return (ws_.got_text() ? "" : "binary: ") + boost::beast::buffers_to_string(buffer.data());
  }

 private:
  net::io_context ioc_;
  ssl::context tls_{ssl::context::tls_client};
  websocket::stream<ssl::stream<net::ip::tcp::socket>> ws_;
};

TEST(ScriptedViewer, AcknowledgesEachGoodFramePaintsItAndSavesPictures) {
  ASSERT_TRUE(kTrust);
  TempDir dir;
  StandInGateway gateway;
  ScriptedViewer viewer(gateway, {dir.path(), 2});
  AgentSide agent(gateway.port());
  ASSERT_TRUE(gateway.WaitForSessions(1));

  agent.Text("RES 1920 1080 0 JPG 0 0\n");  // the handshake's line names no monitor
  agent.Text("RES 64 48 7 JPG 64 48 1\n");
  agent.Binary(Frame(1, 1, {{0, 0, 64, 48, kRed}}));
  EXPECT_EQ(agent.Read(), "IMAGETIME 1 1");
  agent.Binary(Frame(2, 1, {{16, 16, 32, 32, kGreen}}));
  EXPECT_EQ(agent.Read(), "IMAGETIME 1 2");
  agent.Binary(Frame(3, 2, {{0, 0, 32, 32, kBlue}}));
  EXPECT_EQ(agent.Read(), "IMAGETIME 2 3");
  // A frame cut short is not acknowledged: the next answer is for the frame after it.
  const std::string cut = Frame(4, 1, {{0, 0, 16, 16, kBlue}});
  agent.Binary(cut.substr(0, cut.size() - 3));
  agent.Binary(Frame(5, 1, {{48, 0, 64, 16, kBlue}}));
  EXPECT_EQ(agent.Read(), "IMAGETIME 1 5");
  // Well framed, but its JPEG is not one: acknowledged, then refused by the painter.
  agent.Binary(Wrap("CACHE NIL --\n" + Record(8, 0, 0, 4, 4, 6) + "notjpeg!FINISHED 6\n", 6, 1));
  EXPECT_EQ(agent.Read(), "IMAGETIME 1 6");

  const ViewerStats stats = viewer.Finish();
  EXPECT_EQ(stats.frames, 5);
  EXPECT_EQ(stats.bad_frames, 2);
  EXPECT_EQ(stats.dropped, 0);
  EXPECT_EQ(stats.last_image_time, 6);
  EXPECT_EQ(stats.resolutions, (std::vector<std::string>{"1:64x48", "2:32x32"}));
  // Monitor 1 painted three frames (a picture after the second) and monitor 2 one.
  EXPECT_EQ(stats.png_files, 3);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "frame-0002.png"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "monitor2-final.png"));
  const auto final1 = ReadPng(dir.path() / "final.png");
  ASSERT_TRUE(final1);
  EXPECT_EQ(final1->width, 64);
  EXPECT_EQ(final1->height, 48);
  ExpectNear(final1->PixelAt(24, 24), kGreen, 24, 24);
  ExpectNear(final1->PixelAt(56, 8), kBlue, 56, 8);
  ExpectNear(final1->PixelAt(4, 40), kRed, 4, 40);
  EXPECT_EQ(viewer.Finish().frames, 5);

  // The gateway still records what the agent sent, the viewer's hook notwithstanding.
  const auto res = gateway.WaitForMatch(
      [](const ReceivedMessage& m) { return m.text && m.payload.starts_with("RES 64"); },
      std::chrono::milliseconds(0));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->payload, "RES 64 48 7 JPG 64 48 1\n");
  EXPECT_EQ(gateway.Received().size(), 8u);
}

}  // namespace
}  // namespace rc::testing
