// The event tasks of a Screen: the screen event reader, the window watcher and the root-resize
// watcher.

#include <poll.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <cstdlib>

#include "internal/logger/logger.hpp"
#include "remotecontrol/screen/x_screen.hpp"
#include "remotecontrol/sys/queue/select.hpp"
#include "remotecontrol/sys/queue/sleep.hpp"
#include "remotecontrol/sys/queue/ticker.hpp"

namespace rc::screen {

namespace {

constexpr int kWindowResizeThreshold = 300;
// The capture's reply waits read the shared connection too and may move events into XCB's
// queue without waking the reader's poll; each capture therefore nudges the reader. The bound
// only backs that up.
constexpr int kEventPollMs = 1000;
// While another task waits for a reply on the shared connection, the socket can be readable
// with nothing for the reader: that task reads it. The reader then leaves the socket alone this
// long instead of spinning on it.
constexpr int kOthersReadMs = 5;

enum class Wait { Readable, Idle, Woken };

// Waits until `fd` is readable, `nudge_fd` is (which it then drains), the wake descriptor fires
// or `bound_ms` passes (-1: no bound); negative descriptors are left out. Woken on a wake or a
// poll failure.
Wait WaitReadable(int fd, int wake_fd, int bound_ms, int nudge_fd = -1) {
  pollfd p[3] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {nudge_fd, POLLIN, 0}};
  const int n = poll(p, 3, bound_ms);
  if (n < 0) return errno == EINTR ? Wait::Idle : Wait::Woken;
  if (p[1].revents & POLLIN) return Wait::Woken;
  if (p[2].revents & POLLIN) {
    std::uint64_t count = 0;
    if (::read(nudge_fd, &count, sizeof count) < 0) {
      // nonblocking: another read took the count first
    }
  }
  return (p[0].revents & POLLIN) ? Wait::Readable : Wait::Idle;
}

int ResponseCode(const xcb_generic_event_t* e) { return e->response_type & 0x7f; }

}  // namespace

Rectangle WindowRectangle(const ConfigureRecord& r) {
  return image::Rect(r.x, r.y, r.x + static_cast<int>(r.width), r.y + static_cast<int>(r.height));
}

bool ResizedEnough(const Rectangle& before, const Rectangle& after) {
  return std::abs(before.Dx() - after.Dx()) > kWindowResizeThreshold ||
         std::abs(before.Dy() - after.Dy()) > kWindowResizeThreshold;
}

int XScreen::SetXfixes() {
  static constexpr const char* kTag = "screen::setXfixes::";
  xcb_connection_t* c = conn_->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) {
    logger::Println(kTag, " unable to get xfixes extension data");
    return 0;
  }
  XPtr<xcb_xfixes_query_version_reply_t> v(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  if (!v) {
    logger::Println(kTag, " unable to qurey xfixes version");
    return 0;
  }
  XPtr<xcb_generic_error_t> err(xcb_request_check(
      c, xcb_xfixes_select_cursor_input_checked(c, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR)));
  logger::Println(kTag, err ? " error setting cursor event mask" : " cursor event mask set");
  xcb_flush(c);
  logger::Println(kTag, " started event processing");
  return ext->first_event;
}

void XScreen::StartEventProcessing(Chan<Rectangle> rects, std::stop_token ctx, Chan<std::string> capture_errors) {
  std::lock_guard lock(tasks_mu_);
  if (events_started_ || tasks_stop_.stop_requested()) return;
  events_started_ = true;
  ctx_link_.emplace(std::move(ctx), std::function<void()>([this] { tasks_stop_.request_stop(); }));
  auto configs = std::make_shared<queue::Channel<ConfigureRecord>>(1);
  auto watcher_stop = std::make_shared<queue::Channel<bool>>(1);
  const std::stop_token st = tasks_stop_.get_token();
  event_tasks_.emplace_back([this, st, capture_errors] { RootResizeWatcher(st, capture_errors); });
  event_tasks_.emplace_back(
      [this, st, configs, watcher_stop, rects] { WindowWatcher(st, configs, watcher_stop, rects); });
  event_tasks_.emplace_back([this, st, configs, watcher_stop] { EventReader(st, configs, watcher_stop); });
}

void XScreen::EventReader(std::stop_token st, Chan<ConfigureRecord> configs, Chan<bool> watcher_stop) {
  const int fe = SetXfixes();
  xcb_connection_t* c = conn_->get();
  const int screen_change = randr_event_base_ ? randr_event_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY : -1;
  bool readable = false;  // the last wait found the socket readable
  while (!st.stop_requested()) {
    XPtr<xcb_generic_event_t> ev(xcb_poll_for_event(c));
    if (!ev) {
      if (conn_->HasError()) break;
      if (readable) {
        readable = false;
        WaitReadable(-1, wake_fd_, kOthersReadMs);
        continue;
      }
      readable = WaitReadable(conn_->fd(), wake_fd_, kEventPollMs, nudge_fd_) == Wait::Readable;
      continue;
    }
    readable = false;
    const int code = ResponseCode(ev.get());
    if (code == screen_change) {
      cEvents_->try_send(kScreenChanged);
    } else if (code == XCB_CONFIGURE_NOTIFY) {
      const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(ev.get());
      configs->try_send(ConfigureRecord{e->window, e->x, e->y, e->width, e->height});
    }
    if (fe != 0 && ev->response_type == fe + XCB_XFIXES_CURSOR_NOTIFY) UpdateCursorShape(ev.get());
  }
  watcher_stop->try_send(true);
}

void XScreen::WindowWatcher(std::stop_token st, Chan<ConfigureRecord> configs, Chan<bool> watcher_stop,
                            Chan<Rectangle> rects) {
  queue::Ticker ticker(options_.window_tick);
  std::unordered_map<std::uint32_t, Rectangle> windows;
  for (;;) {
    bool done = false;
    queue::Select sel;
    sel.on(*watcher_stop, [&](bool) {
      logger::Println("capture::evenProcessing::", " closing loop");
      done = true;
    });
    sel.on(ticker.ticks(), [&](queue::Clock::time_point) {
      auto rec = configs->try_recv();
      if (!rec) return;
      const Rectangle r = WindowRectangle(*rec);
      const auto it = windows.find(rec->window);
      if (it == windows.end()) {
        windows.emplace(rec->window, r);
      } else if (ResizedEnough(it->second, r)) {
        rects->try_send(r);
        it->second = r;
      }
    });
    if (sel.wait(st) != queue::SelectResult::Handled) {
      logger::Println("capture::evenProcessing:: ", "closing context");
      return;
    }
    if (done) return;
  }
}

void XScreen::RootResizeWatcher(std::stop_token st, Chan<std::string> capture_errors) {
  bool resized = false;
  {
    auto conn = XConnection::Open(options_.display, options_.xauthority);
    if (!conn) return;
    xcb_connection_t* c = (*conn)->get();
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &mask);
    // Asked after the subscription: a resize made before it brings no event, but the size then
    // differs from the one this Screen was made with.
    const xcb_get_geometry_cookie_t size = xcb_get_geometry(c, root_);
    bool sizeSeen = false;
    xcb_flush(c);
    while (!resized && !st.stop_requested()) {
      XPtr<xcb_generic_event_t> ev(xcb_poll_for_event(c));
      if (ev) {
        // Only the server's own ConfigureNotify counts, not one sent by another client.
        resized = ev->response_type == XCB_CONFIGURE_NOTIFY;
        continue;
      }
      if (!sizeSeen) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Read off the socket with the events above, so it is looked for before the next wait.
        if (xcb_poll_for_reply(c, size.sequence, &reply, &error)) {
          sizeSeen = true;
          XPtr<xcb_get_geometry_reply_t> geometry(static_cast<xcb_get_geometry_reply_t*>(reply));
          XPtr<xcb_generic_error_t> failed(error);
          resized = geometry && (geometry->width != root_width_ || geometry->height != root_height_);
          continue;
        }
      }
      if ((*conn)->HasError()) return;
      // Nothing else reads this connection, so its socket wakes the wait for every event.
      WaitReadable((*conn)->fd(), wake_fd_, wake_fd_ >= 0 ? -1 : kEventPollMs);
    }
  }  // the second connection is closed here
  if (!resized) return;
  // Give the new layout time to settle before capture is ended.
  if (!queue::SleepFor(options_.root_resize_delay, st)) return;
  capture_errors->send(std::string(kCaptureFailed), st);
}

}  // namespace rc::screen
