#pragma once
// The capture loop: captures every active monitor cycle after cycle, finds the changed 32x32
// tiles against the monitor's previous capture, cuts the changed rectangles out, and hands one
// list of frames per cycle to the screen writer, which sets the pace by taking them.

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "remotecontrol/image/image.hpp"
#include "remotecontrol/screen/screen.hpp"

namespace rc::capturer {

using screen::Chan;
using screen::MonitorStatus;

inline constexpr const char* kNoScreen = "Unable to create screen context";

inline constexpr int kCaptured = 1;
inline constexpr int kPaused = 2;

// One monitor's result of a cycle.
struct Frame {
  screen::MonitorID MonitorID = 0;
  image::ImagePtr Image;                // this cycle's full capture of the monitor
  std::vector<image::ImagePtr> Diff;    // one BGRA crop per changed rectangle, bounds in monitor pixels
  int IsActive = kCaptured;             // kCaptured or kPaused
  bool IsThumbnail = false;             // captured only in thumbnail cycles
  int ScaleFactor = 1;                  // 1 first Screen, 10 after a re-creation, 4 once a thumbnail
};
std::string log_text(const Frame& f);

using FrameList = std::vector<Frame>;

struct Timing {
  std::chrono::milliseconds thumbnail_interval{1000};
  // A monitor where nothing was reported drawn still has one band of its rows captured and
  // compared this often; the bands take turns, so the whole monitor is checked every
  // recapture_bands periods (1: the whole monitor each time).
  std::chrono::milliseconds recapture_undrawn{1000};
  int recapture_bands = 4;
};

// The running capture task and the queues it sends on. Destroying it stops the task and waits
// for it.
class CaptureLoop {
 public:
  Chan<FrameList> Frames = std::make_shared<queue::Channel<FrameList>>(1);
  Chan<screen::ScreenPtr> Screens = std::make_shared<queue::Channel<screen::ScreenPtr>>(1);
  Chan<std::string> Errors = std::make_shared<queue::Channel<std::string>>(1);

  ~CaptureLoop();
  // Waits until the task has ended.
  void Wait();

 private:
  friend std::unique_ptr<CaptureLoop> Start(Chan<MonitorStatus>, Chan<screen::Rectangle>, std::stop_token,
                                            std::stop_token, screen::Options, Timing);
  CaptureLoop() = default;
  std::jthread task_;
};

// Starts the capture task. `stop` is the only way to end a healthy task; `events` goes to each
// Screen's event tasks. Status records change what is captured (codes 1 to 4); `rects` is passed
// to the Screens' window watchers.
std::unique_ptr<CaptureLoop> Start(Chan<MonitorStatus> status, Chan<screen::Rectangle> rects, std::stop_token stop,
                                   std::stop_token events, screen::Options options, Timing timing = {});

// Applies a status record to the frame table (unknown IDs are ignored); exposed for tests.
void ApplyStatus(std::map<screen::MonitorID, Frame>& frames, const MonitorStatus& s);

}  // namespace rc::capturer
