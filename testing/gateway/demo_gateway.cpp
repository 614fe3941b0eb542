// A stand-in gateway for the demo: serves one session on loopback with one scripted viewer. It
// grants the handshake, pings the agent, lets a technician's viewer join, which acknowledges and
// paints every screen frame and saves what it sees as PNG files, then stops the session. It
// prints each step as it happens and a one-line summary.
//
// Usage: demo_gateway [--png-dir DIR] [--watch SECONDS] [--png-every N] [--ui-mode 1]
// With --ui-mode 1 the viewer joins as soon as the agent has connected, before the local user
// has approved the session, and the gateway reports that no frame comes until the approval.
// Prints "URL <wss url>", "CA <file>" and "PNG <folder>" first, so that a script can point the
// agent at it and find the pictures.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include "testing/gateway/scripted_viewer.hpp"
#include "testing/gateway/stand_in_gateway.hpp"
#include "testing/gateway/test_pki.hpp"

namespace {

using namespace std::chrono_literals;

struct Args {
  std::filesystem::path png_dir;
  int watch_seconds = 6;
  // Handed unchanged to the viewer's options together with the picture folder.
  int png_every = 20;
  bool ui_mode = false;
};

// Reads the flags as key/value pairs and returns nullopt on an unknown key, a value that is not a
// whole number in 0..3600, or a key left without a value.
std::optional<Args> ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const char* value = argv[i + 1];
    char* end = nullptr;
    if (key == "--png-dir") {
      a.png_dir = value;
      continue;
    }
    // The end check rejects an empty value and trailing text, so "12s" and "" both fail; every key
    // except --png-dir must carry such a number.
    const long n = std::strtol(value, &end, 10);
    if (*value == '\0' || *end != '\0' || n < 0 || n > 3600) return std::nullopt;
    if (key == "--watch") {
      a.watch_seconds = static_cast<int>(n);
    } else if (key == "--png-every") {
      a.png_every = static_cast<int>(n);
    } else if (key == "--ui-mode") {
      a.ui_mode = n != 0;
    } else {
      return std::nullopt;
    }
  }
  // A key without a value makes argc even. For example, "--watch 10 --ui-mode" gives argc 4: the
  // loop takes the pair at 1 and 2, stops because 3 + 1 < 4 fails, and this check rejects the lone
  // flag.
  if (argc % 2 == 0) return std::nullopt;
  return a;
}

// True when a text message from the agent that starts with `prefix` turns up within `limit`.
bool AgentSent(rc::testing::StandInGateway& gw, std::string_view prefix,
               std::chrono::milliseconds limit = 10s) {
  return gw
      .WaitForMatch([&](const rc::testing::ReceivedMessage& m) { return m.text && m.payload.starts_with(prefix); },
                    limit)
      .has_value();
}

// Decimal megabytes with one digit after the point, e.g. 2,500,000 bytes prints "2.5 MB".
std::string Megabytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  auto args = ParseArgs(argc, argv);
  if (!args) {
    std::cerr << "usage: demo_gateway [--png-dir DIR] [--watch SECONDS] [--png-every N]\n";
    return 2;
  }
  if (args->png_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rcagent-viewer.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so tmpl then holds the name of the new
    // folder.
    if (!mkdtemp(tmpl.data())) {
      std::cerr << "demo_gateway: cannot make a folder for the pictures\n";
      return 1;
    }
    args->png_dir = tmpl;
  }
  std::error_code ec;
  // The error_code form keeps a folder that already exists, or one that cannot be made, from
  // throwing; a failure is ignored here.
  std::filesystem::create_directories(args->png_dir, ec);

  rc::testing::InstallTestTrust();
  rc::testing::GatewayOptions options;
  // The reply lines grant the handshake, name the client, enable only the CHAT feature and pass
  // the app settings.
  options.handshake_reply =
      "SUCCEEDED\nCLIENT_ID demo-client\nFEATURES {\"permissions\":{\"features\":[\"CHAT\"]}}\n"
      "APP_SETTINGS {\"clipboard_settings\":1,\"notifications\":[]}";
  rc::testing::StandInGateway gateway(options);
  std::cout << "URL " << gateway.Url() << "\nCA " << std::getenv("SSL_CERT_FILE") << "\nPNG "
            << args->png_dir.string() << std::endl;

  // Waits up to a minute for a single agent session before giving up with exit code 1.
  if (!gateway.WaitForSessions(1, 60s)) {
    std::cout << "gateway: no agent connected" << std::endl;
    return 1;
  }
  std::cout << "gateway: agent connected over TLS" << std::endl;
  std::optional<rc::testing::ScriptedViewer> viewer;
  // The viewer is constructed before the QS join line is sent to the agent.
  auto joinViewer = [&] {
    viewer.emplace(gateway, rc::testing::ViewerOptions{args->png_dir, args->png_every});
    gateway.SendText(
        R"(QS{"c_id":"tech-1","c_name":"Demo Technician","c_role":"VIEWER","c_tech":"HTML5_WS",)"
        R"("CP_TECH_SCREEN_NAME":"Demo Technician","state":"UP"})");
  };
  bool granted = false;
  // In ui mode the agent must first report sharing status 0. The viewer joins at once, and the
  // first frame is polled every 20 ms for up to 60 s; the session counts as granted only if both
  // happen.
  if (args->ui_mode) {
    // The technician is already there; the customer has not said yes yet.
    granted = AgentSent(gateway, "FWD SHARING_STATUS 0");
    joinViewer();
    const auto asked = std::chrono::steady_clock::now();
    std::cout << "gateway: viewer tech-1 (Demo Technician) joined; the agent waits for the local user" << std::endl;
    while (viewer->Stats().frames == 0 && std::chrono::steady_clock::now() - asked < 60s) std::this_thread::sleep_for(20ms);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    granted = granted && viewer->Stats().frames > 0;
    char line[96];
    std::snprintf(line, sizeof line, "%.1f s after the viewer joined", waited);
    std::cout << "gateway: first screen frame " << (granted ? line : "never came") << std::endl;
  } else {
    // Without ui mode the agent must already report sharing status 1.
    granted = AgentSent(gateway, "FWD SHARING_STATUS 1");
    std::cout << "gateway: handshake granted, agent reports sharing status " << (granted ? "approved" : "missing")
              << std::endl;
  }

  gateway.SendText("PINGGW demo-echo");
  const bool echoed = AgentSent(gateway, "PINGGW demo-echo");
  std::cout << "gateway: echo " << (echoed ? "answered" : "NOT answered") << std::endl;

  // The watch is timed from here in both modes, even though in ui mode the viewer joined earlier.
  const auto joined = std::chrono::steady_clock::now();
  if (!args->ui_mode) joinViewer();
  std::cout << "gateway: " << (args->ui_mode ? "" : "viewer tech-1 (Demo Technician) joined; ")
            << "watching the screen for " << args->watch_seconds << " s" << std::endl;
  for (int s = 1; s <= args->watch_seconds; ++s) {
    // Sleeping until a whole second after `joined` keeps the samples on one-second marks however
    // long the printing takes.
    std::this_thread::sleep_until(joined + std::chrono::seconds(s));
    const auto st = viewer->Stats();
    std::cout << "gateway: viewer " << s << " s: " << st.frames << " frames acknowledged, "
              << Megabytes(st.bytes) << ", last image time " << st.last_image_time
              << (st.bad_frames ? ", " + std::to_string(st.bad_frames) + " bad" : "") << std::endl;
  }
  // Finish returns the final counts, errors and canvas sizes, and `watched` includes the time it
  // took.
  const auto stats = viewer->Finish();
  const double watched = std::chrono::duration<double>(std::chrono::steady_clock::now() - joined).count();
  for (const auto& e : stats.errors) std::cout << "gateway: viewer error: " << e << std::endl;
  // A zero limit looks without waiting; only the first line of the monitor report is printed.
  if (auto monitors = gateway.WaitForMatch(
          [](const auto& m) { return m.text && m.payload.starts_with("NUMOFMONITORS"); }, 0ms)) {
    std::cout << "gateway: agent reported " << monitors->payload.substr(0, monitors->payload.find('\n'))
              << std::endl;
  }
  for (const auto& r : stats.resolutions) std::cout << "gateway: viewer canvas of monitor " << r << std::endl;

  gateway.SendText("STOPMEET");
  std::cout << "gateway: session stopped by the service" << std::endl;
  // Gives the agent 300 ms after STOPMEET before the messages it sent are counted.
  std::this_thread::sleep_for(300ms);

  const auto received = gateway.Received();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char rate[96];
  // For example, 120 frames over a watch of 6.0 s prints 20.0 frames/s; a zero watch prints 0.0
  // instead of dividing by zero.
  std::snprintf(rate, sizeof rate, "%.1f frames/s over the watch, %.1f while streaming",
                watched > 0 ? static_cast<double>(stats.frames) / watched : 0.0, stats.StreamingRate());
  std::cout << "summary: handshake " << (granted ? "granted" : "failed") << ", echo "
            << (echoed ? "answered" : "missing") << ", viewer joined; " << stats.frames << " screen frames ("
            << Megabytes(stats.bytes) << ", " << rate << ", " << stats.bad_frames << " bad), "
            << stats.png_files << " PNG files in " << args->png_dir.string() << "; session ended; "
            << received.size() << " messages from the agent in " << static_cast<int>(seconds) << " s"
            << std::endl;
  return granted && echoed && stats.frames > 0 && stats.bad_frames == 0 ? 0 : 1;
}
