#include "remotecontrol/screen/capturer/capturer.hpp"
#include "remotecontrol/screen/capturer/canvas.hpp"

#include <fmt/format.h>

#include <exception>
#include <random>

#include "internal/logger/logger.hpp"
#include "remotecontrol/image/diff.hpp"
#include "remotecontrol/sys/queue/ticker.hpp"

namespace rc::capturer {

namespace {
// The smallest rectangle holding both; an empty one adds nothing.
screen::Rectangle Union(const screen::Rectangle& a, const screen::Rectangle& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return {{std::min(a.Min.X, b.Min.X), std::min(a.Min.Y, b.Min.Y)}, {std::max(a.Max.X, b.Max.X), std::max(a.Max.Y, b.Max.Y)}};
}

// The bounding box of what was drawn on `monitor`, in the monitor's pixels and on its tile grid;
// empty when nothing was.
screen::Rectangle DrawnArea(const std::vector<screen::Rectangle>& drawn, const screen::Rectangle& monitor) {
  screen::Rectangle box;
  for (const auto& r : drawn) box = Union(box, image::Intersect(r, monitor));
  if (box.Empty()) return {};
  const screen::Rectangle local{{box.Min.X - monitor.Min.X, box.Min.Y - monitor.Min.Y},
                                {box.Max.X - monitor.Min.X, box.Max.Y - monitor.Min.Y}};
  return image::TileAligned(local, screen::Rectangle{{0, 0}, {monitor.Dx(), monitor.Dy()}});
}

// What was drawn on a monitor since its last capture.
struct Drawn {
  bool known = true;         // false: not known, the monitor counts as drawn all over
  screen::Rectangle area;    // in the monitor's pixels, on its tile grid
};
}  // namespace

using screen::MonitorID;

namespace {

constexpr const char* kTag = "capturer::";

class Task {
 public:
  Task(Chan<MonitorStatus> status, Chan<screen::Rectangle> rects, std::stop_token stop, std::stop_token events,
       screen::Options options, Timing timing, CaptureLoop* out)
      : status_(std::move(status)),
        rects_(std::move(rects)),
        stop_(stop_source_.get_token()),
        stop_link_(std::move(stop), Stopper{&stop_source_}),
        events_(std::move(events)),
        options_(std::move(options)),
        timing_(timing),
        frames_out_(out->Frames),
        screens_out_(out->Screens),
        errors_(out->Errors) {}

  void RequestStop() { stop_source_.request_stop(); }

  void Run() {
    logger::Println(kTag, " capture loop started");
    try {
      Loop();
    } catch (const std::exception& e) {
      errors_->send(std::string(e.what()), stop_);
    } catch (...) {
      errors_->send(std::string(screen::kCaptureFailed), stop_);
    }
    if (screen_) screen_->Close();
    screen_.reset();
    logger::Println(kTag, "Stopped Capturer Loop");
  }

 private:
  enum class Next { Continue, End };

  // Makes a Screen and hands it over; false when none could be made (the error is sent).
  bool MakeScreen() {
    auto s = screen::New(options_);
    if (!s) {
      logger::Println(kTag, " error creating screen eleemnt");
      errors_->send(std::string(kNoScreen), stop_);
      return false;
    }
    screen_ = *s;
    screen_->StartEventProcessing(rects_, events_, errors_);
    screens_out_->send(screen_, stop_);
    return true;
  }

  void Loop() {
    logger::Println(kTag, " initiating screen capture");
    if (!MakeScreen()) return;
    logger::Println(kTag, " created screen element withtout error");
    queue::Ticker ticker(timing_.thumbnail_interval);
    const auto monitors = screen_->Monitors();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const MonitorID id = static_cast<MonitorID>(i);
      frames_[id] = Frame{id, nullptr, {}, kCaptured, false, 1};
    }
    logger::Println(kTag, " number of monitors ", monitors.size());
    logger::Println(kTag, " created frames ", frames_);

    std::minstd_rand rng(std::random_device{}());
    while (!stop_.stop_requested()) {
      bool thumbnail_cycle = false;
      // Go-like choice: when both are ready, either may come first.
      const bool status_first = (rng() & 1) != 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == status_first) {
          if (auto s = status_->try_recv()) {
            ApplyStatus(frames_, *s);
            break;
          }
        } else if (ticker.ticks().try_recv()) {
          thumbnail_cycle = true;
          break;
        }
      }
      FrameList list;
      if (Scan(thumbnail_cycle, list) == Next::End) return;
      if (!frames_out_->send(std::move(list), stop_)) break;
    }
    logger::Println(kTag, " stop received");
  }

  // Adds this cycle's drawing reports to every monitor's account, also of monitors this cycle
  // skips (paused, thumbnails between their cycles): what was drawn there meanwhile is captured
  // when they come back.
  void NoteDrawing(const std::optional<std::vector<screen::Rectangle>>& drawn,
                   const std::vector<screen::Monitor>& monitors) {
    for (const auto& [id, frame] : frames_) {
      Drawn& d = drawn_[id];
      if (!drawn || id < 0 || static_cast<std::size_t>(id) >= monitors.size()) {
        d.known = false;
        continue;
      }
      d.area = Union(d.area, DrawnArea(*drawn, monitors[static_cast<std::size_t>(id)].Resolution));
    }
  }

  Next Scan(bool thumbnail_cycle, FrameList& list) {
    const auto monitors = screen_->Monitors();
    NoteDrawing(screen_->TakeDamage(), monitors);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, frame] : frames_) {
      if (frame.IsActive == kPaused || (frame.IsThumbnail && !thumbnail_cycle)) continue;
      if (auto ev = screen_->Events().try_recv()) {
        logger::Println(kTag, " received screen events");
        if (*ev == screen::kScreenChanged) return Recreate() ? Next::Continue : Next::End;
      }
      auto& prev = previous_[id];
      Drawn& drawn = drawn_[id];
      // Where the server drew nothing the last capture still holds: it is handed on unchanged,
      // which saves the server's copy and the comparison.
      const bool known = prev && drawn.known && static_cast<std::size_t>(id) < monitors.size();
      if (known) {
        const screen::Rectangle monitor = monitors[static_cast<std::size_t>(id)].Resolution;
        // Now and then a band of the monitor is captured anyway, in case something reached the
        // screen without being reported; the bands take turns.
        screen::Rectangle band;
        if (now - lastWhole_[id] >= timing_.recapture_undrawn) {
          lastWhole_[id] = now;
          band = NextBand(id, monitor);
        }
        const screen::Rectangle area = Union(drawn.area, band);
        if (area.Empty()) {
          frame.Image = prev;
          frame.Diff.clear();
          list.push_back(frame);
          continue;
        }
        // A small area is captured alone and written into the monitor's canvas.
        if (static_cast<long long>(area.Dx()) * area.Dy() * 2 <= static_cast<long long>(monitor.Dx()) * monitor.Dy()) {
          if (auto part = screen_->CaptureArea(id, area); part && *part) {
            if (drawn.area.Empty() && image::SameIn(*prev, **part, area)) {
              frame.Image = prev;
              frame.Diff.clear();
              list.push_back(frame);
              continue;
            }
            if (auto img = canvases_[id].Patch(**part, area)) {
              frame.Image = img;
              frame.Diff.clear();
              for (const auto& r : image::DiffIn(*prev, *img, area)) frame.Diff.push_back(image::Crop(img, r.Min, r.Max));
              prev = img;
              drawn = Drawn{};
              list.push_back(frame);
              continue;
            }
          }
        }
      }
      lastWhole_[id] = now;
      drawn = Drawn{};
      const bool first_capture = !prev;
      if (first_capture) {
        auto first = screen_->Capture(id);
        if (!first) return Fail(first.error());
        prev = *first;
      }
      auto img = screen_->Capture(id);
      if (!img) return Fail(img.error());
      frame.Diff.clear();
      const auto changed = image::Diff(*prev, **img);
      if (changed.empty()) {
        // The kept picture is still the screen: it stays, and so do the canvas's buffers, which
        // would otherwise each need a whole copy again.
        frame.Image = prev;
        if (first_capture) canvases_[id].Reset(prev);
      } else {
        frame.Image = *img;
        for (const auto& r : changed) frame.Diff.push_back(image::Crop(frame.Image, r.Min, r.Max));
        prev = frame.Image;
        // The canvas's newest image is the previous one, which differs only where Diff found.
        if (first_capture) canvases_[id].Reset(frame.Image);
        else canvases_[id].Advance(frame.Image, changed);
      }
      list.push_back(frame);
    }
    return Next::Continue;
  }

  // The next band of rows of `monitor` to check, in the monitor's pixels and on its tile grid;
  // the whole monitor when it is checked in one piece.
  screen::Rectangle NextBand(MonitorID id, const screen::Rectangle& monitor) {
    const int bands = std::max(1, timing_.recapture_bands);
    const int tiles = (monitor.Dy() + image::kTileSize - 1) / image::kTileSize;
    const int height = std::max(1, (tiles + bands - 1) / bands) * image::kTileSize;
    int& next = nextBand_[id];
    if (next * height >= monitor.Dy()) next = 0;
    const int top = next++ * height;
    return screen::Rectangle{{0, top}, {monitor.Dx(), std::min(monitor.Dy(), top + height)}};
  }

  Next Fail(const std::string& error) {
    errors_->send(error, stop_);
    return Next::End;  // Run closes the Screen
  }

  // Replaces the Screen after a screen change; false when no new one could be made.
  bool Recreate() {
    logger::Println(kTag, " received screen change event");
    screen_->Close();
    screen_.reset();
    if (!MakeScreen()) return false;
    // Only the new Screen's monitors remain: one that vanished has nothing left to capture.
    frames_.clear();
    previous_.clear();
    lastWhole_.clear();
    nextBand_.clear();
    canvases_.clear();
    drawn_.clear();
    const auto monitors = screen_->Monitors();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const MonitorID id = static_cast<MonitorID>(i);
      frames_[id] = Frame{id, nullptr, {}, kCaptured, false, 10};
    }
    return true;
  }

  struct Stopper {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  Chan<MonitorStatus> status_;
  Chan<screen::Rectangle> rects_;
  // Stopped by the caller's stop token or by the loop's owner.
  std::stop_source stop_source_;
  std::stop_token stop_;
  std::stop_callback<Stopper> stop_link_;
  std::stop_token events_;
  screen::Options options_;
  Timing timing_;
  Chan<FrameList> frames_out_;
  Chan<screen::ScreenPtr> screens_out_;
  Chan<std::string> errors_;
  screen::ScreenPtr screen_;
  std::map<MonitorID, Frame> frames_;
  std::map<MonitorID, image::ImagePtr> previous_;
  std::map<MonitorID, std::chrono::steady_clock::time_point> lastWhole_;
  std::map<MonitorID, int> nextBand_;
  std::map<MonitorID, MonitorCanvas> canvases_;
  std::map<MonitorID, Drawn> drawn_;
};

}  // namespace

std::string log_text(const Frame& f) {
  return fmt::format("{{{} {} {} {} {}}}", f.MonitorID, f.Diff.size(), f.IsActive, f.IsThumbnail, f.ScaleFactor);
}

void ApplyStatus(std::map<MonitorID, Frame>& frames, const MonitorStatus& s) {
  static constexpr const char* kStatusTag = "capture::";
  if (!frames.contains(s.ID)) return;
  if (s.Status == 4) {
    for (auto& [id, f] : frames) {
      if (id == s.ID) {
        logger::Println(kStatusTag, " setting monitor as main Monitor", id);
        f.IsThumbnail = false;
        f.IsActive = kCaptured;
      } else {
        logger::Println(kStatusTag, " disabling monitor ", id);
        f.IsActive = kCaptured;
        f.IsThumbnail = true;
        f.ScaleFactor = 4;
      }
    }
    return;
  }
  Frame& f = frames.at(s.ID);
  switch (s.Status) {
    case 1: f.IsActive = kCaptured; break;
    case 2: f.IsActive = kPaused; break;
    case 3:
      logger::Println(kStatusTag, s.IsThumbnail ? " settings monitor as thumbnail" : " removing monitor from thumbnail",
                      s.ID);
      f.IsThumbnail = s.IsThumbnail;
      if (!s.IsThumbnail) f.IsActive = kCaptured;
      break;
    default: break;
  }
  if (f.IsThumbnail) f.ScaleFactor = 4;
  logger::Println(kStatusTag, " Updated monitor status ", s.Status);
}

CaptureLoop::~CaptureLoop() {
  task_.request_stop();
  Wait();
}

void CaptureLoop::Wait() {
  if (task_.joinable()) task_.join();
}

std::unique_ptr<CaptureLoop> Start(Chan<MonitorStatus> status, Chan<screen::Rectangle> rects, std::stop_token stop,
                                   std::stop_token events, screen::Options options, Timing timing) {
  std::unique_ptr<CaptureLoop> loop(new CaptureLoop());
  auto task = std::make_shared<Task>(std::move(status), std::move(rects), std::move(stop), std::move(events),
                                     std::move(options), timing, loop.get());
  loop->task_ = std::jthread([task](std::stop_token st) {
    std::stop_callback link(st, [&] { task->RequestStop(); });
    task->Run();
  });
  return loop;
}

}  // namespace rc::capturer
