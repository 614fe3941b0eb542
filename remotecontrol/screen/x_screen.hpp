#pragma once
// The Screen over XCB. One class serves both variants: with a shared-memory pool the server
// captures into shared segments, without one captures come back through GetImage replies.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "remotecontrol/screen/damage.hpp"
#include "remotecontrol/screen/pixel_format.hpp"
#include "remotecontrol/screen/screen.hpp"
#include "remotecontrol/screen/shm_pool.hpp"
#include "remotecontrol/screen/x_connection.hpp"

namespace rc::screen {

// Cursor-shape code of an X cursor name; 1 for names outside the table.
int CursorShapeCode(std::string_view name);

// The window watcher's rule: a configure record becomes the rectangle with the corners (x, y)
// and (width, height), ordered per axis; it is reported when its width or height differs from
// the last reported one of that window by more than 300 pixels.
struct ConfigureRecord {
  std::uint32_t window = 0;
  int x = 0, y = 0, width = 0, height = 0;
};
Rectangle WindowRectangle(const ConfigureRecord& r);
bool ResizedEnough(const Rectangle& before, const Rectangle& after);

class XScreen final : public Screen {
 public:
  XScreen(Options options, XConnectionPtr conn, const xcb_screen_t& root, PixelLayout layout,
          std::vector<Monitor> monitors);
  ~XScreen() override;

  // Switches to shared-memory capture; false when the server refuses it.
  bool EnableShm();
  bool UsesShm() const { return pool_ != nullptr; }

  std::expected<image::ImagePtr, std::string> Capture(MonitorID id) override;
  std::expected<image::ImagePtr, std::string> CaptureArea(MonitorID id, const Rectangle& area) override;
  void Close() override;
  std::expected<CursorInfo, std::string> Cursor() override;
  queue::Channel<Event>& Events() override { return *cEvents_; }
  std::vector<Monitor> Monitors() const override { return monitors_; }
  std::optional<std::vector<Rectangle>> TakeDamage() override;
  void StartEventProcessing(Chan<Rectangle> rects, std::stop_token ctx, Chan<std::string> capture_errors) override;

 private:
  // An image of `r` (root coordinates), through shared memory when it can be had.
  std::expected<image::ImagePtr, std::string> CaptureRoot(const Rectangle& r);
  std::expected<image::ImagePtr, std::string> CaptureShm(const Rectangle& r, long long stride);
  std::expected<image::ImagePtr, std::string> CapturePlain(const Rectangle& r, long long stride);
  std::optional<Point> QueryPointer();
  int SetXfixes();
  void EventReader(std::stop_token st, Chan<ConfigureRecord> configs, Chan<bool> watcher_stop);
  void WindowWatcher(std::stop_token st, Chan<ConfigureRecord> configs, Chan<bool> watcher_stop,
                     Chan<Rectangle> rects);
  void RootResizeWatcher(std::stop_token st, Chan<std::string> capture_errors);
  void UpdateCursorShape(const void* cursor_notify);
  void StopTasks();

  const Options options_;
  const XConnectionPtr conn_;
  const xcb_window_t root_;
  // The root's size when the connection was made: a resize before the root-resize watcher
  // subscribed shows as another size.
  const std::uint16_t root_width_;
  const std::uint16_t root_height_;
  const PixelLayout layout_;
  const std::vector<Monitor> monitors_;
  std::atomic<int> currCursorType_{1};
  Chan<Event> cEvents_ = std::make_shared<queue::Channel<Event>>(1);
  queue::Channel<bool> closeEvts_{1};
  std::shared_ptr<ShmPool> pool_;
  std::unique_ptr<DamageTracker> damage_;  // the capture task's own
  bool damage_tried_ = false;
  std::uint8_t randr_event_base_ = 0;

  // Stops every task of this Screen: at Close, at the event context's end, at destruction.
  std::stop_source tasks_stop_;
  int wake_fd_ = -1;  // readable once the tasks are to stop; polled beside X sockets
  int nudge_fd_ = -1;  // readable after a capture, which may have queued events for the reader
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop_;
  std::optional<std::stop_callback<std::function<void()>>> ctx_link_;

  // Pointer queries go over a connection of their own that nothing else reads, so the caller
  // can wait for the reply on its socket with a deadline; on the shared connection the reply
  // would wake the event reader, and a wait with a deadline would need a task of its own.
  std::mutex pointer_mu_;
  XConnectionPtr pointer_conn_;

  std::mutex tasks_mu_;
  bool events_started_ = false;
  std::vector<std::jthread> event_tasks_;
};

}  // namespace rc::screen
