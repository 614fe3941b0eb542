#pragma once
// The agent's view of an X display: its monitors, their captures, the pointer and cursor shape,
// and the events that tell the capture loop and the screen writer about screen changes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "remotecontrol/image/image.hpp"
#include "remotecontrol/screen/monitor.hpp"
#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::screen {

// A change of one monitor's capture state, from the agent core to the capture loop.
struct MonitorStatus {
  MonitorID ID = 0;
  int Status = 0;
  bool IsThumbnail = false;
};

// Code on a Screen's event queue; kScreenChanged asks the capture loop to re-create the Screen.
using Event = int;
inline constexpr Event kScreenChanged = 0;

// The capture's pixel layout.
enum class ImgFormat { Unknown = 0, BGRA = 1, BGR = 2, RGB565 = 3 };

inline constexpr const char* kCaptureFailed = "Capture OS dependent calls failed";
inline constexpr const char* kUnknownFormat = "The image format(BGR RGBA etc) of screenshot is unknown.";
inline constexpr const char* kCursorFailed = "Unable to capture cursor location";

// The pointer on the root window (root coordinates) and the cursor-shape code.
struct CursorInfo {
  Point Position;
  int Shape = 1;
};

template <class T>
using Chan = std::shared_ptr<queue::Channel<T>>;

class Screen {
 public:
  virtual ~Screen() = default;

  // One image of monitor `id`, bounds (0,0)-(width,height), BGRA or BGR with the X server's row
  // pitch as Stride. Called by the capture task only.
  virtual std::expected<image::ImagePtr, std::string> Capture(MonitorID id) = 0;

  // The areas drawn on the root window since the previous call, or nothing when that is not
  // known (then every monitor counts as drawn). Called by the capture task only.
  virtual std::optional<std::vector<Rectangle>> TakeDamage() { return std::nullopt; }

  // Stops the Screen's tasks and returns its unused shared-memory segments. Images already
  // handed out stay valid; the X connections are released when the last user lets go.
  virtual void Close() = 0;

  // Pointer position and cursor shape; waits at most the cursor limit (1 s). On failure the
  // caller reports position (0,0) with shape 1.
  virtual std::expected<CursorInfo, std::string> Cursor() = 0;

  // Receives kScreenChanged when RandR reports a new screen configuration.
  virtual queue::Channel<Event>& Events() = 0;

  // The monitors found at creation, ordered by left edge.
  virtual std::vector<Monitor> Monitors() const = 0;

  // Starts the screen event reader, the window watcher (resized top-level windows go to `rects`)
  // and the root-resize watcher (which posts kCaptureFailed on `capture_errors` after a root
  // resize). They run until `ctx` is stopped, the Screen is closed, or the connection fails.
  virtual void StartEventProcessing(Chan<Rectangle> rects, std::stop_token ctx,
                                    Chan<std::string> capture_errors) = 0;
};

using ScreenPtr = std::shared_ptr<Screen>;

struct Options {
  std::string display;     // empty: $DISPLAY
  std::string xauthority;  // empty: $XAUTHORITY or ~/.Xauthority, as libxcb finds it
  bool use_shm = true;     // false: always plain GetImage
  std::chrono::milliseconds cursor_limit{1000};
  std::chrono::milliseconds window_tick{1000};
  std::chrono::milliseconds root_resize_delay{2000};
};

// Opens the display and makes a Screen: the shared-memory variant when MIT-SHM works, else the
// plain one. The error says why the display cannot be used.
std::expected<ScreenPtr, std::string> New(const Options& options);

}  // namespace rc::screen
