// The screen writer's events around the pictures: a new screen, the pointer, window changes on
// watched monitors and the local user's activity.

#include "internal/commonutils/display/display_env.hpp"
#include "remotecontrol/log_tags.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/writer_state.hpp"

namespace rc::agent {

namespace {

// Half-open: a point on the Max edge, such as x == Max.X, lies outside.
bool Contains(const screen::Rectangle& r, const screen::Point& p) {
  return r.Min.X <= p.X && p.X < r.Max.X && r.Min.Y <= p.Y && p.Y < r.Max.Y;
}

}  // namespace

void RemoteControlAgent::NewScreen(WriterState& w, screen::ScreenPtr screen, std::stop_token session) {
  // A null screen leaves the writer's state as it was.
  if (!screen) return;
  w.screen = screen;
  const std::vector<screen::Monitor> monitors = screen->Monitors();
  logger::Println(kScreenLoopTag, std::string(" Screen Resolution/Monitor numbers created or changed or logout occured"),
                  monitors);
  {
    std::lock_guard lock(mu_);
    // CursorTick and WindowChange read this list under the same lock.
    currentMonitor_ = monitors;
  }
  const int count = static_cast<int>(monitors.size());
  sendMonitorInfo(monitors, count, true, share_.imgTime.load(), false, 0);
  WriteString(encoder_.EncodeLiveMonitorStatus(share_.isMultiMonitorEnabled.load()));

  if (share_.isMultiMonitorEnabled.load() == params::Status::NotSet) {
    // Waits for the viewer's answer at most liveMonitorWait, or until the session stops; no answer
    // counts as disabled.
    if (auto answer = setLiveMonitor_.recv_for(session, timing_.writer.liveMonitorWait)) {
      share_.isMultiMonitorEnabled = *answer;
    } else {
      logger::Println("RemoteControlAgent::startScreenWriter::", std::string(" live monitor is disabled"));
      share_.isMultiMonitorEnabled = params::Status::Disabled;
    }
  }
  if (share_.isMultiMonitorEnabled.load() != params::Status::Enabled) {
    logger::Println(kScreenLoopTag, std::string(" multi-monitor is disabled"));
    {
      std::lock_guard lock(mu_);
      // Without multi-monitor, the first monitor is the main one, so pointer reports follow it.
      mainMonitorID_ = 0;
    }
    sendMonitorInfo(monitors, count, true, share_.imgTime.load(), true, 0);
    handleActiveMonitor(1);
  } else if (count == 1) {
    logger::Println(kScreenLoopTag, std::string(" single monitor detected making it as main monitor"));
    handleActiveMonitor(1);
  }

  cleanup();
  const commonutils::display::DisplayEnv display = commonutils::display::ProcessDisplayEnv().Get();
  input::Options options;
  options.display = display.display;
  options.xauthority = display.xauthority;
  options.dialogs = dialogs_;
  options.clip = Clipboard();
  // Without the UI nobody watches local activity, so the input's reader only drains its
  // connection and need not wake often.
  if (!start_.uiMode) options.timing.detectorWake = std::chrono::milliseconds(500);
  std::shared_ptr<input::Input> input = input::New(options);
  SetInput(input);
  // Input events are processed only in UI mode, and only when an input was made; a null input
  // spawns nothing.
  if (start_.uiMode && input) {
    tasks_.Spawn([input, block = w.block, unblock = w.unblock, ctx = w.captureContext.get_token()] {
      input->StartInputEventProcessing(block, unblock, ctx);
    });
  }
  logger::Println(kScreenLoopTag, std::string("Processed screen change"));
  w.fullImage = true;
}

void RemoteControlAgent::CursorTick(WriterState& w) {
  if (!w.screen) {
    logger::Println(kScreenLoopTag, std::string("Screen not initialized yet"));
    return;
  }
  auto cursor = w.screen->Cursor();
  if (!cursor) {
    logger::Println(kScreenLoopTag, std::string(" Unable to get cursor position"), cursor.error());
    return;
  }
  const screen::Point p = cursor->Position;
  // An unchanged position sends nothing, so a still pointer costs only the query.
  if (p.X == w.lastPointer.X && p.Y == w.lastPointer.Y) return;
  w.lastPointer = p;
  screen::Rectangle monitor;
  {
    std::lock_guard lock(mu_);
    // Reports follow the main monitor: the one the viewer sees when it watches a single monitor.
    if (mainMonitorID_ < 0 || static_cast<std::size_t>(mainMonitorID_) >= currentMonitor_.size()) return;
    monitor = currentMonitor_[static_cast<std::size_t>(mainMonitorID_)].Resolution;
  }
  // A pointer off the main monitor is not reported, but lastPointer has been updated, so it is
  // sent again only after it moves.
  if (!Contains(monitor, p)) return;
  // Coordinates are relative to the monitor's top left: pointer (1930, 40) on a monitor at (1920,
  // 0) sends "CUR 10 40" followed by the shape code.
  WriteString("CUR " + std::to_string(p.X - monitor.Min.X) + " " + std::to_string(p.Y - monitor.Min.Y) + " " +
              std::to_string(cursor->Shape) + "\n");
}

void RemoteControlAgent::WindowChange(const screen::Rectangle& window) {
  std::vector<int> notify;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < currentMonitor_.size(); ++i) {
      const screen::Monitor& m = currentMonitor_[i];
      // The numbers sent are 1-based indexes into currentMonitor_; only monitored, unshared
      // monitors that overlap the window count.
      if (m.IsMonitored && !m.IsShared && !image::Intersect(m.Resolution, window).Empty()) notify.push_back(static_cast<int>(i) + 1);
    }
  }
  // The writes happen after the lock is released.
  for (int n : notify) {
    logger::Println(kScreenLoopTag, std::string("notifying monitor moniitor "), n);
    WriteString("FWD NOTIFY_MONITOR_CHANGE " + std::to_string(n) + "\n");
  }
}

void RemoteControlAgent::RelayActivity(WriterState& w) {
  // Block is checked first: when both channels hold a value, only block is sent, and unblock waits
  // for a later call.
  if (w.block->try_recv()) {
    WriteString(encoder_.EncodeAllowBlockInput(1));
  } else if (w.unblock->try_recv()) {
    WriteString(encoder_.EncodeAllowBlockInput(0));
  }
}

}  // namespace rc::agent
