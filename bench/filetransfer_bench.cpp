// End-to-end file transfer throughput over the loopback TLS connection, each way, beside the
// raw WriteBytes throughput of the same connection in the same run, and the agent side's peak
// resident memory while 1 GB goes each way.
//
// The agent side runs in a child process of its own (this program with "--agent"), so that its
// memory figures hold nothing of the gateway's: it dials the stand-in gateway, joins frames as
// the agent's reader does and hands every message to one file-transfer object; the gateway side
// plays the viewer and drives the phases with "BENCH" lines.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "remotecontrol/conn/websocket.hpp"
#include "remotecontrol/frame_joiner.hpp"
#include "remotecontrol/pkg/filetransfer/filetransfer.hpp"
#include "testing/dbus_fixture.hpp"
#include "testing/gateway/file_viewer.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kPart = 40000;
constexpr std::int64_t kMB = 1000 * 1000;

std::string ProcStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return line.substr(line.find_first_of("0123456789"), line.find(" kB") - line.find_first_of("0123456789"));
  return "0";
}

// The agent side: one connection, one file-transfer object, answers to the bench's lines.
int AgentMain(const std::string& url, const std::string& folder) {
  auto dialed = rc::conn::EstablishWsConnection(url);
  if (!dialed) {
    std::cerr << "dial: " << dialed.error() << "\n";
    return 1;
  }
  auto conn = *dialed;
  rc::protocol::RemoteEncoder encoder;
  std::stop_source stop;
  rc::protocol::QSTandor viewer;
  viewer.CId = "v1";
  viewer.CTech = "ACTIVEX";
  auto ft = rc::filetransfer::New(encoder, conn, stop.get_token(), {},
                                  [&](const std::string& id) -> std::optional<rc::protocol::QSTandor> {
                                    if (id == "v1") return viewer;
                                    return std::nullopt;
                                  });
  rc::commonutils::Commonutilities common;
  const std::string chunk(kPart, 'r');
  // As in the agent: a reader task joins frames and hands each message over through a queue
  // with room for one; this loop plays the connection loop's dispatcher.
  rc::queue::Channel<rc::conn::Message> messages(1);
  std::jthread reader([&](std::stop_token st) {
    rc::agent::FrameJoiner joiner;
    while (!st.stop_requested()) {
      auto m = conn->ReadMessage();
      if (!m) break;
      auto batch = m->messageType == rc::conn::MessageType::Text ? joiner.OnText(m->message) : joiner.OnBinary(m->message);
      for (auto& msg : batch)
        if (!messages.send(std::move(msg), st)) return;
    }
    messages.close();
  });
  for (;;) {
    auto next = messages.recv({});
    if (!next) return 0;
    for (const auto& msg : {*next}) {
      const std::string& text = msg.message;
      if (text.starts_with("BENCH RAWSEND ")) {
        std::int64_t left = std::stoll(text.substr(14));
        for (; left > 0; left -= kPart) conn->WriteBytes(std::string_view(chunk).substr(0, static_cast<std::size_t>(std::min(left, kPart))), nullptr);
        conn->WriteString("BENCH RAWSENT\n", nullptr);
      } else if (text.starts_with("BENCH WSEND ")) {
        // Raw writes under the transfer's window: three parts, then wait for the other side.
        const std::int64_t rounds = std::stoll(text.substr(12));
        for (std::int64_t r = 0; r < rounds; ++r) {
          for (int i = 0; i < 3; ++i) conn->WriteBytes(chunk, nullptr);
          for (;;) {
            auto reply = messages.recv({});
            if (!reply) return 0;
            if (reply->message == "BENCH WACK") break;
          }
        }
        conn->WriteString("BENCH WSENT\n", nullptr);
      } else if (text == "BENCH WTICK") {
        conn->WriteString("BENCH WTOCK\n", nullptr);
      } else if (text == "BENCH RAWEND") {
        conn->WriteString("BENCH RAWDONE\n", nullptr);
      } else if (text.starts_with("BENCH SEND ")) {
        conn->WriteBytes(ft->HandleFileTransfer("FileName " + text.substr(11) + " v1", "v1",
                                                 rc::filetransfer::SentPaths::DesktopUsers),
                         nullptr);
      } else if (text == "BENCH RSS") {
        conn->WriteString(fmt::format("BENCH RSS {} {}\n", ProcStatus("VmHWM"), ProcStatus("VmRSS")), nullptr);
      } else if (text == "BENCH QUIT") {
        stop.request_stop();
        conn->Close("done", nullptr);
        return 0;
      } else if (msg.messageType == rc::conn::MessageType::Text || text.size() < 1000) {
        ft->HandleMessage(text, msg.messageType, "", common, nullptr);
        // The local user accepts every offer at once.
        if (text.starts_with("QB ") && text.find(" FT PERMIT ") != std::string::npos) ft->IsReceiveFilesApproved(true, folder);
      }
    }
  }
}

struct Bench {
  rc::testing::StandInGateway& gw;
  rc::testing::FileViewer& viewer;

  std::string Line(const std::string& prefix) {
    auto m = gw.WaitForMatch([&](const auto& r) { return r.text && r.payload.starts_with(prefix); }, 600s);
    return m ? m->payload : std::string();
  }
  double RawSend(std::int64_t bytes) {
    const auto t0 = Clock::now();
    gw.SendText(fmt::format("BENCH RAWSEND {}", bytes));
    Line("BENCH RAWSENT");
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  double RawReceive(std::int64_t bytes) {
    const std::string chunk(kPart, 'w');
    const auto t0 = Clock::now();
    for (std::int64_t left = bytes; left > 0; left -= kPart) gw.SendBinary(chunk.substr(0, static_cast<std::size_t>(std::min(left, kPart))));
    gw.SendText("BENCH RAWEND");
    Line("BENCH RAWDONE");
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  double Send(const std::string& path, std::int64_t size, std::size_t offerIndex) {
    const auto t0 = Clock::now();
    gw.SendText("BENCH SEND " + path);
    if (!viewer.WaitForOffers(offerIndex + 1, 60s)) return -1;
    const int fid = viewer.Offers()[offerIndex].at(0).fileId;
    viewer.Accept("v1");
    if (!viewer.WaitForFile(fid, size, 1200s)) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // The viewer sends parts three ahead of the agent's acknowledgements, as it expects of the agent.
  double Receive(int fid, std::int64_t size) {
    const std::string body = fmt::format("FT PERMIT FILE v1 {} {} received{}.bin\n", fid, size, fid);
    const auto t0 = Clock::now();
    gw.SendViewerFrame(fmt::format("QB {} FT PERMIT v1 1 1 0 {}", body.size(), body.size()), body, "QB END FT v1 1");
    const std::string answer = fmt::format("FT ID FILE {} -1", fid);
    if (!gw.WaitForMatch([&](const auto& r) { return !r.text && r.payload.find(answer) != std::string::npos; }, 60s)) return -1;
    const std::string chunk(kPart, 'd');
    const std::int64_t total = (size + kPart - 1) / kPart;
    auto sendPart = [&, fid, size, total](std::int64_t p) {
      const std::int64_t len = std::min(kPart, size - (p - 1) * kPart);
      gw.SendViewerFrame(fmt::format("QB {} FT FB {} -1 {} {} {} {} v1", len, fid, p, total, (p - 1) * kPart, len),
                         chunk.substr(0, static_cast<std::size_t>(len)), fmt::format("QB END FT {} {}", fid, p));
    };
    // The next three parts go out from the gateway's own thread as each acknowledgement comes.
    viewer.OnAck([&, fid, total](int id, std::int64_t acked) {
      if (id != fid || acked % 3 != 0) return;
      for (std::int64_t p = acked + 1; p <= std::min(acked + 3, total); ++p) sendPart(p);
    });
    for (std::int64_t p = 1; p <= std::min<std::int64_t>(3, total); ++p) sendPart(p);
    const bool done = viewer.WaitForAck(fid, total, 1200s);
    viewer.OnAck({});
    if (!done) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Raw writes of the same connection held to the transfer's window (three 40000-byte messages,
  // then a round trip): the ceiling that the protocol leaves each direction.
  double WindowSend(std::int64_t rounds) {
    std::atomic<std::int64_t> chunks{0};
    viewer.OnOther([&](const rc::testing::ReceivedMessage& m) {
      if (!m.text && m.payload.size() == static_cast<std::size_t>(kPart) && ++chunks % 3 == 0) gw.SendText("BENCH WACK");
    });
    const auto t0 = Clock::now();
    gw.SendText(fmt::format("BENCH WSEND {}", rounds));
    Line("BENCH WSENT");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    viewer.OnOther({});
    return s;
  }
  double WindowReceive(std::int64_t rounds) {
    const std::string chunk(kPart, 'w');
    std::mutex mu;
    std::condition_variable cv;
    std::int64_t done = 0;
    auto round = [&] {
      for (int i = 0; i < 3; ++i) gw.SendBinary(chunk);
      gw.SendText("BENCH WTICK");
    };
    viewer.OnOther([&](const rc::testing::ReceivedMessage& m) {
      if (!m.text || m.payload != "BENCH WTOCK\n") return;
      std::int64_t n;
      {
        std::lock_guard lock(mu);
        n = ++done;
      }
      if (n < rounds) {
        round();
      } else {
        cv.notify_all();
      }
    });
    const auto t0 = Clock::now();
    round();
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 600s, [&] { return done >= rounds; });
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    viewer.OnOther({});
    return s;
  }
  std::string Rss() {
    const std::size_t before = gw.Received().size();
    gw.SendText("BENCH RSS");
    auto m = gw.WaitForMatch([&](const auto& r) { return r.text && r.payload.starts_with("BENCH RSS "); }, 60s);
    (void)before;
    return m ? m->payload : std::string();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--agent") return AgentMain(argv[2], argv[3]);
  // The agent side acts for the local user as the agent does: run as root, for root's own login
  // session, on a private system bus with the login manager's stand-in (made before any thread).
  if (::geteuid() == 0) rc::testing::ProcessBus().ActivateUser(0, "root");
  std::int64_t mb = 100, bigMb = 1000;
  if (argc >= 3) {
    mb = std::stoll(argv[1]);
    bigMb = std::stoll(argv[2]);
  }
  if (!rc::testing::InstallTestTrust()) return 1;
  rc::testing::TempDir tmp;
  rc::testing::GatewayOptions o;
  o.binary_record_limit = 1000;
  rc::testing::StandInGateway gw(o);

  const std::string small = (tmp.path() / "send.bin").string();
  {
    std::ofstream out(small, std::ios::binary);
    std::mt19937_64 gen(1);
    std::string block(1 << 20, '\0');
    for (auto& c : block) c = static_cast<char>(gen());
    for (std::int64_t left = mb * kMB; left > 0; left -= static_cast<std::int64_t>(block.size()))
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()))));
  }
  const std::string big = (tmp.path() / "big.bin").string();
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, bigMb * kMB) != 0) return 1;  // sparse: the disk is not what is measured
    ::close(fd);
  }
  const std::string folder = (tmp.path() / "in").string();
  std::filesystem::create_directories(folder);

  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", argv[0], "--agent", gw.Url().c_str(), folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!gw.WaitForSessions(1, 60s)) return 1;
  rc::testing::FileViewer viewer(gw, true, false);
  Bench b{gw, viewer};

  const double mbs = static_cast<double>(mb);
  const double rawSend = b.RawSend(mb * kMB);
  const double ftSend = b.Send(small, mb * kMB, 0);
  const double rawRecv = b.RawReceive(mb * kMB);
  const double ftRecv = b.Receive(901, mb * kMB);
  const std::int64_t rounds = mb * kMB / (3 * kPart);
  const double windowSend = b.WindowSend(rounds);
  const double windowRecv = b.WindowReceive(rounds);
  const double windowMb = static_cast<double>(rounds * 3 * kPart) / static_cast<double>(kMB);
  const std::string rssBefore = b.Rss();
  const double bigSend = b.Send(big, bigMb * kMB, 1);
  const std::string rssAfterSend = b.Rss();
  const double bigRecv = b.Receive(902, bigMb * kMB);
  const std::string rssAfterRecv = b.Rss();
  gw.SendText("BENCH QUIT");
  int status = 0;
  ::waitpid(child, &status, 0);

  auto rate = [](double megabytes, double seconds) { return seconds > 0 ? megabytes / seconds : 0.0; };
  std::printf("| direction (%lld MB) | file transfer MB/s | raw WriteBytes MB/s | ratio | target |\n", static_cast<long long>(mb));
  std::printf("|---|---:|---:|---:|---:|\n");
  std::printf("| agent to viewer | %.1f | %.1f | %.2f | 0.50 |\n", rate(mbs, ftSend), rate(mbs, rawSend), rawSend / ftSend);
  std::printf("| viewer to agent | %.1f | %.1f | %.2f | 0.50 |\n", rate(mbs, ftRecv), rate(mbs, rawRecv), rawRecv / ftRecv);
  std::printf("\nraw writes held to the transfer's window (3 x 40000 bytes per round trip): agent to viewer %.1f MB/s "
              "(file transfer %.2f of it), viewer to agent %.1f MB/s (file transfer %.2f of it)\n",
              rate(windowMb, windowSend), rate(mbs, ftSend) / rate(windowMb, windowSend), rate(windowMb, windowRecv),
              rate(mbs, ftRecv) / rate(windowMb, windowRecv));
  std::printf("\n%lld MB each way: agent to viewer %.1f MB/s, viewer to agent %.1f MB/s\n", static_cast<long long>(bigMb),
              rate(static_cast<double>(bigMb), bigSend), rate(static_cast<double>(bigMb), bigRecv));
  std::printf("agent side memory (VmHWM peak kB, VmRSS kB): after the %lld MB runs: %s | after %lld MB sent: %s | after %lld MB received: %s\n",
              static_cast<long long>(mb), rssBefore.substr(10).c_str(), static_cast<long long>(bigMb),
              rssAfterSend.substr(10).c_str(), static_cast<long long>(bigMb), rssAfterRecv.substr(10).c_str());
  return 0;
}
