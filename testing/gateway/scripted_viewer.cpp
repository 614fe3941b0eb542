#include "testing/gateway/scripted_viewer.hpp"

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include "remotecontrol/sys/queue/channel.hpp"
#include "testing/gateway/viewer_canvas.hpp"

namespace rc::testing {

namespace {

// Only the first five error texts are kept in stats.errors; bad_frames still counts every one.
constexpr std::size_t kMaxErrorsKept = 5;
// Frames waiting to be painted; past this the painter is hopelessly behind and frames are dropped.
constexpr std::size_t kPaintBacklog = 256;

// monitor_index counts from 0, while the wire counts monitors from 1.
struct MonitorSize {
  int monitor_index = 0;
  int width = 0;
  int height = 0;
};

using PaintEvent = std::variant<ScreenFrame, MonitorSize>;

// Takes only a whole decimal int. For example, "12x" and "" both give nothing.
std::optional<int> Int(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "RES <w> <h> <seq> JPG <w> <h> <monitor from 1>\n": the size of one monitor. The handshake's
// fixed "RES 1920 1080 0 JPG 0 0" names no monitor and is not one of them.
std::optional<MonitorSize> ParseResolution(std::string_view line) {
  // Splitting on every blank gives exactly eight fields for "RES 64 48 7 JPG 64 48 1". The
  // handshake's "RES 1920 1080 0 JPG 0 0" has seven, so it is refused here.
  if (!line.starts_with("RES ") || !line.ends_with('\n')) return std::nullopt;
  line.remove_suffix(1);
  std::vector<std::string_view> f;
  for (std::size_t at = 0;;) {
    const auto blank = line.find(' ', at);
    f.push_back(line.substr(at, blank - at));
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  if (f.size() != 8 || f[4] != "JPG") return std::nullopt;
  const auto w = Int(f[1]), h = Int(f[2]), monitor = Int(f[7]);
  // Monitor 1 becomes index 0. Numbers above kMaxMonitors, 0, or negative are refused.
  if (!w || !h || !monitor || *monitor < 1 || *monitor > kMaxMonitors) return std::nullopt;
  return MonitorSize{*monitor - 1, *w, *h};
}

// Monitor index 0 gets the bare stem ("final.png"). Index 1 gets "monitor2-final.png".
std::string PngName(int monitor_index, const std::string& stem) {
  return monitor_index == 0 ? stem + ".png" : "monitor" + std::to_string(monitor_index + 1) + "-" + stem + ".png";
}

}  // namespace

// Counts intervals rather than frames. For example, 5 frames spread over 2 s give 4 / 2 = 2 per
// second.
double ViewerStats::StreamingRate() const {
  const double seconds = std::chrono::duration<double>(last_frame_at - first_frame_at).count();
  return frames > 1 && seconds > 0 ? static_cast<double>(frames - 1) / seconds : 0.0;
}

// Shared by the gateway hook, the painter thread and the viewer. mu guards stats and finished. The
// channel carries frames and sizes from the I/O thread to the painter in arrival order.
struct ScriptedViewer::State {
  explicit State(ViewerOptions o) : options(std::move(o)) {}

  const ViewerOptions options;
  queue::Channel<PaintEvent> events{kPaintBacklog};
  mutable std::mutex mu;
  ViewerStats stats;
  bool finished = false;
  // Painter task only, until it has ended.
  std::map<int, ViewerCanvas> canvases;
  std::map<int, int> painted;

  void Error(std::string text) {
    std::lock_guard lock(mu);
    ++stats.bad_frames;
    if (stats.errors.size() < kMaxErrorsKept) stats.errors.push_back(std::move(text));
  }

  // Gateway I/O thread: answer first, paint later.
  void OnMessage(StandInGateway& gateway, const ReceivedMessage& m) {
    // Text messages only matter when they carry a monitor size. Sizes go through the same queue as
    // frames, so a canvas is sized before the frames that follow the line.
    if (m.text) {
      if (auto size = ParseResolution(m.payload); size && !events.try_send(*size)) Dropped();
      return;
    }
    // Binary messages that are not screen frames are ignored and not counted. A frame that fails
    // to parse counts as bad and gets no acknowledgement.
    if (!LooksLikeScreenFrame(m.payload)) return;
    auto frame = ParseScreenFrame(m.payload);
    if (!frame) return Error(frame.error());
    // The ack is built before the frame is moved into the queue.
    std::string ack = ImageAckLine(*frame);
    {
      std::lock_guard lock(mu);
      const auto now = std::chrono::steady_clock::now();
      if (++stats.frames == 1) stats.first_frame_at = now;
      stats.last_frame_at = now;
      stats.bytes += static_cast<std::int64_t>(m.payload.size());
      stats.last_image_time = frame->image_time;
    }
    // Queued for painting before the answer goes out, so whoever saw the answer finds the frame
    // painted after Finish. The answer leaves as soon as this hook returns either way.
    if (!events.try_send(std::move(*frame))) Dropped();
    gateway.SendText(std::move(ack));
  }

  void Dropped() {
    std::lock_guard lock(mu);
    ++stats.dropped;
  }

  // A failed save records its error, up to the kept limit, but does not count as a bad frame.
  void Save(int monitor_index, const ViewerCanvas& canvas, const std::string& stem) {
    if (options.png_dir.empty()) return;
    auto saved = canvas.SavePng(options.png_dir / PngName(monitor_index, stem));
    std::lock_guard lock(mu);
    if (saved) {
      ++stats.png_files;
    } else if (stats.errors.size() < kMaxErrorsKept) {
      stats.errors.push_back(saved.error());
    }
  }

  void Paint(const PaintEvent& event) {
    if (const auto* size = std::get_if<MonitorSize>(&event)) {
      // operator[] creates the monitor's canvas on the first size line or frame for it.
      if (auto set = canvases[size->monitor_index].SetSize(size->width, size->height); !set) Error(set.error());
      return;
    }
    const auto& frame = std::get<ScreenFrame>(event);
    ViewerCanvas& canvas = canvases[frame.monitor_index];
    if (auto applied = canvas.Apply(frame); !applied) {
      return Error("image time " + std::to_string(frame.image_time) + ": " + applied.error());
    }
    // Counts per monitor. With png_every 2, monitor 1 is saved after its 2nd and 4th painted
    // frame, as "frame-0002.png" and so on.
    const int n = ++painted[frame.monitor_index];
    if (options.png_every > 0 && n % options.png_every == 0) {
      char stem[32];
      std::snprintf(stem, sizeof stem, "frame-%04d", n);
      Save(frame.monitor_index, canvas, stem);
    }
  }

  // Runs until recv yields nothing, which follows close() in Finish or a stop request.
  void PaintUntilClosed(std::stop_token st) {
    while (auto event = events.recv(st)) Paint(*event);
  }
};

ScriptedViewer::ScriptedViewer(StandInGateway& gateway, ViewerOptions options)
    : gateway_(gateway), state_(std::make_shared<State>(std::move(options))) {
  // The hook holds the state, so a call still running when the viewer goes away stays safe.
  gateway_.OnMessage([state = state_, &gateway](const ReceivedMessage& m) { state->OnMessage(gateway, m); });
  // The painter holds the state too, for the same reason as the hook.
  painter_ = std::jthread([state = state_](std::stop_token st) { state->PaintUntilClosed(st); });
}

// Finish uses the gateway to remove the hook, so the gateway must still exist here.
ScriptedViewer::~ScriptedViewer() { Finish(); }

ViewerStats ScriptedViewer::Stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

// The finished flag makes later calls return the stored stats without touching the gateway or the
// painter again.
ViewerStats ScriptedViewer::Finish() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return state_->stats;
    state_->finished = true;
  }
  // Removed first so no message can queue further events after the channel is closed.
  gateway_.OnMessage({});
  state_->events.close();
  // After the join, only this thread touches canvases.
  if (painter_.joinable()) painter_.join();
  std::vector<std::string> resolutions;
  // std::map iterates monitors in ascending order, so resolutions read "1:…", "2:…".
  for (const auto& [monitor, canvas] : state_->canvases) {
    state_->Save(monitor, canvas, "final");
    resolutions.push_back(std::to_string(monitor + 1) + ":" + std::to_string(canvas.width()) + "x" +
                          std::to_string(canvas.height()));
  }
  std::lock_guard lock(state_->mu);
  state_->stats.resolutions = std::move(resolutions);
  return state_->stats;
}

}  // namespace rc::testing
