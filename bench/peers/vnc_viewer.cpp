// A minimal VNC viewer for the screen-sharing benchmark: it connects to a VNC server, asks for
// Tight encoding with JPEG, and requests an incremental update every interval with at most one
// request outstanding, counting the updates it receives and the bytes the TCP connection brought.
//
//   vnc_viewer --port P [--host H] [--stats FILE] [--interval-ms 50] [--seconds N]
//              [--quality-level 4] [--fine-quality 60] [--compress-level 1]
//
// The counters are kept in FILE as one line "updates rects bytes requests empty-updates
// refresh-only-updates" rewritten in place after every update, so that a script can sample them
// at any moment.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rfb/rfbclient.h>

#include "bench/peers/tcp_bytes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

// Pseudo-encodings of the TurboVNC/TigerVNC family that libvncclient has no names for: a JPEG
// quality from 0 to 100 and the chroma subsampling. Servers that do not know them ignore them.
constexpr int kFineQualityLevel0 = -512;
constexpr int kSubsamp4X = -767;  // 4:2:0

struct Counters {
  // Updates are counted when they carry a change. Counted apart: updates with no pixels at all,
  // and refresh-only updates, whose only rectangles are single full-height pixel columns (a
  // server that re-sends the screen a column at a time while nothing changes).
  std::uint64_t updates = 0, empty_updates = 0, refresh_updates = 0, rects = 0, requests = 0;
  int update_rects = 0, update_columns = 0;
  bool update_done = false;
};

Counters g_counters;
int g_stats_fd = -1;

void WriteStats(rfbClient* client) {
  if (g_stats_fd < 0) return;
  char line[160];
  // Fixed width, so that each rewrite replaces the whole line.
  const int n = std::snprintf(line, sizeof line, "%20llu %20llu %20llu %20llu %20llu %20llu\n",
                              static_cast<unsigned long long>(g_counters.updates),
                              static_cast<unsigned long long>(g_counters.rects),
                              static_cast<unsigned long long>(TcpBytesReceived(client->sock)),
                              static_cast<unsigned long long>(g_counters.requests),
                              static_cast<unsigned long long>(g_counters.empty_updates),
                              static_cast<unsigned long long>(g_counters.refresh_updates));
  if (n > 0 && pwrite(g_stats_fd, line, static_cast<std::size_t>(n), 0) < 0) {
    std::perror("vnc_viewer: stats");
  }
}

void OnRect(rfbClient* client, int, int, int w, int h) {
  if (w <= 0 || h <= 0) return;  // pseudo-encodings such as the desktop name
  ++g_counters.rects;
  ++(w == 1 && h == client->height ? g_counters.update_columns : g_counters.update_rects);
}

void OnUpdateFinished(rfbClient*) {
  if (g_counters.update_rects > 0) ++g_counters.updates;
  else if (g_counters.update_columns > 0) ++g_counters.refresh_updates;
  else ++g_counters.empty_updates;
  g_counters.update_rects = g_counters.update_columns = 0;
  g_counters.update_done = true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: vnc_viewer --port P [--host H] [--stats FILE] [--interval-ms 50] [--seconds N]\n"
               "                  [--quality-level 4] [--fine-quality 60] [--compress-level 1]\n");
  return 2;
}

}  // namespace

// libvncclient asks for the next incremental update as soon as one has arrived. This definition
// takes the place of the library's (its internal calls go through the PLT), so that requests
// leave only on the viewer's own schedule.
extern "C" rfbBool SendIncrementalFramebufferUpdateRequest(rfbClient*) { return TRUE; }

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", stats;
  int port = 0, interval_ms = 50, quality_level = 4, fine_quality = 60, compress_level = 1;
  double seconds = 1e9;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--port") port = std::atoi(v);
    else if (a == "--host") host = v;
    else if (a == "--stats") stats = v;
    else if (a == "--interval-ms") interval_ms = std::atoi(v);
    else if (a == "--seconds") seconds = std::atof(v);
    else if (a == "--quality-level") quality_level = std::atoi(v);
    else if (a == "--fine-quality") fine_quality = std::atoi(v);
    else if (a == "--compress-level") compress_level = std::atoi(v);
    else return Usage();
  }
  if (argc % 2 == 0 || port <= 0 || port > 65535 || interval_ms <= 0 || quality_level < 0 ||
      quality_level > 9 || fine_quality < 0 || fine_quality > 100 || compress_level < 0 || compress_level > 9) {
    return Usage();
  }
  signal(SIGPIPE, SIG_IGN);
  if (!stats.empty()) {
    g_stats_fd = open(stats.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_stats_fd < 0) {
      std::perror("vnc_viewer: stats file");
      return 1;
    }
  }

  // Extra pseudo-encodings ride on a client extension, which libvncclient appends to the list
  // it builds from encodingsString and the quality and compression levels.
  static int extra_encodings[] = {kFineQualityLevel0 + fine_quality, kSubsamp4X, 0};
  static rfbClientProtocolExtension extra{};
  extra.encodings = extra_encodings;
  rfbClientRegisterExtension(&extra);

  rfbClient* client = rfbGetClient(8, 3, 4);
  client->serverHost = strdup(host.c_str());
  client->serverPort = port;
  client->appData.encodingsString = "tight copyrect";
  client->appData.enableJPEG = TRUE;
  client->appData.qualityLevel = quality_level;
  client->appData.compressLevel = compress_level;
  client->appData.shareDesktop = TRUE;
  client->appData.viewOnly = TRUE;
  client->GotFrameBufferUpdate = OnRect;
  client->FinishedFrameBufferUpdate = OnUpdateFinished;
  client->connectTimeout = 10;
  client->readTimeout = 30;

  int fake_argc = 1;
  char* fake_argv[] = {argv[0], nullptr};
  // On failure rfbInitClient frees the client itself.
  if (!rfbInitClient(client, &fake_argc, fake_argv)) {
    std::fprintf(stderr, "vnc_viewer: cannot connect to %s:%d\n", host.c_str(), port);
    return 1;
  }
  // rfbInitClient has asked for the whole screen already: that is the outstanding request.
  g_counters.requests = 1;
  bool outstanding = true;
  std::printf("CONNECTED %dx%d\n", client->width, client->height);
  std::fflush(stdout);
  WriteStats(client);

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto interval = std::chrono::milliseconds(interval_ms);
  auto next_request = start + interval;
  int status = 0;
  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (!outstanding && now >= next_request) {
      if (!SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, TRUE)) {
        std::fprintf(stderr, "vnc_viewer: request failed\n");
        status = 1;
        break;
      }
      ++g_counters.requests;
      outstanding = true;
      // The next request is due one interval after this one, never in a burst to catch up.
      next_request = std::max(next_request + interval, now);
    }
    auto wait = outstanding ? std::chrono::milliseconds(100)
                            : std::chrono::duration_cast<std::chrono::milliseconds>(next_request - now);
    if (wait.count() < 1) wait = std::chrono::milliseconds(1);
    // A message already read into the library's buffer does not wake select().
    const int ready =
        client->buffered > 0 ? 1 : WaitForMessage(client, static_cast<unsigned>(wait.count() * 1000));
    if (ready < 0) {
      std::fprintf(stderr, "vnc_viewer: connection lost\n");
      status = 1;
      break;
    }
    if (ready == 0) continue;
    if (!HandleRFBServerMessage(client)) {
      std::fprintf(stderr, "vnc_viewer: server closed the connection\n");
      status = 1;
      break;
    }
    if (g_counters.update_done) {
      g_counters.update_done = false;
      outstanding = false;
      WriteStats(client);
    }
  }
  WriteStats(client);
  std::printf("DONE updates %llu empty %llu refresh-only %llu rects %llu bytes %llu requests %llu\n",
              static_cast<unsigned long long>(g_counters.updates),
              static_cast<unsigned long long>(g_counters.empty_updates),
              static_cast<unsigned long long>(g_counters.refresh_updates),
              static_cast<unsigned long long>(g_counters.rects),
              static_cast<unsigned long long>(TcpBytesReceived(client->sock)),
              static_cast<unsigned long long>(g_counters.requests));
  rfbClientCleanup(client);
  if (g_stats_fd >= 0) close(g_stats_fd);
  return status;
}
