// Monitor reports, the main monitor, image quality, the writer's restart and the wait for the
// local user's approval that starts the first writer.

#include "remotecontrol/log_tags.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/sys/queue/sleep.hpp"
#include "remotecontrol/writer_state.hpp"

namespace rc::agent {

namespace {
constexpr const char* kInfoTag = "RemoteControlAgent::sendMonitorInfo:";
}  // namespace

// Returns a copy taken under mu_, so callers can walk it without holding the lock.
std::vector<screen::Monitor> RemoteControlAgent::Monitors() const {
  std::lock_guard lock(mu_);
  return currentMonitor_;
}

// Writes in order: the optional count line, details of the current list, the optional main-monitor
// line with its resolution, then one resolution line per monitor. Details are built from
// Monitors(), while resolutions come from the list passed in. A details encoding error is only
// logged and the rest is still written.
void RemoteControlAgent::sendMonitorInfo(const std::vector<screen::Monitor>& monitors, int count, bool countLine,
                                         std::int64_t frame, bool currentMonitorLine, int mainIndex) {
  logger::Println(kInfoTag, std::string("Began"));
  if (countLine) WriteString(encoder_.NumOfMonitors(count));
  const std::vector<screen::Monitor> current = Monitors();
  if (auto details = encoder_.MonitorDetails(current); !details) {
    logger::Println("RemoteControlAgent::sendMonitorInfo::LOOP::", std::string(" error generating monitor details "),
                    details.error());
  } else {
    WriteString(*details);
  }
  if (currentMonitorLine) {
    int mainMonitor = 0;
    {
      std::lock_guard lock(mu_);
      mainMonitor = mainMonitorID_;
    }
    WriteString(encoder_.CurrentMonitor(mainMonitor));
    logger::Println(kInfoTag, std::string(" sending res for main monitor "), mainIndex);
    // mainIndex must fit both count and the passed list: with count 2, mainIndex 2 sends no
    // resolution line.
    if (mainIndex >= 0 && mainIndex < count && static_cast<std::size_t>(mainIndex) < monitors.size()) {
      WriteString(encoder_.Resolution(monitors[static_cast<std::size_t>(mainIndex)].Resolution, mainIndex, frame));
    }
  }
  const params::Status multi = share_.isMultiMonitorEnabled.load();
  // NotSet counts as enabled, so per-monitor lines are sent until multi-monitor is explicitly
  // disabled.
  if (multi == params::Status::Enabled || multi == params::Status::NotSet) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      logger::Println(kInfoTag, std::string("sending monitor info for monitor "), i);
      WriteString(encoder_.Resolution(monitors[i].Resolution, static_cast<int>(i), frame));
    }
  }
  logger::Println(kInfoTag, std::string("Ended"));
}

// taken, when given, reports whether the channel accepted the status; a null pointer skips the
// report.
void RemoteControlAgent::OfferMonitorStatus(screen::MonitorStatus status, bool* taken) {
  const bool ok = share_.Queues().setMonitorStatusch->try_send(status);
  if (taken) *taken = ok;
}

void RemoteControlAgent::SendMonitorRefresh(const char* tag) {
  if (auto refresh = encoder_.MonitorRefreshDetails(Monitors()); !refresh) {
    logger::Println(tag, std::string(" error encoding monitor refresh details "),
                    refresh.error());
  } else {
    WriteString(*refresh);
  }
}

// The send result is ignored.
void RemoteControlAgent::RequestFullImage() { share_.Queues().imgSendRes->try_send(true); }

void RemoteControlAgent::handleActiveMonitor(int n) {
  constexpr const char* tag = "RemoteControlAgent::handleActiveMonitor::";
  logger::Println(tag, std::string(" setting active monitor  "), n);
  {
    // A number from a viewer that names no monitor would leave no picture to send.
    std::lock_guard lock(mu_);
    // n is 1-based: with three monitors only 1 to 3 pass, and 0 or 4 are logged and dropped.
    if (n < 1 || static_cast<std::size_t>(n) > currentMonitor_.size()) {
      logger::Println(tag, std::string(" no such monitor "), n);
      return;
    }
  }
  const WriterQueues q = share_.Queues();
  // Status 4 for the 0-based monitor is offered regardless. The shared flags change only when the
  // main-monitor channel accepts n, and the index is checked again since the lock was released.
  q.setMonitorStatusch->try_send(screen::MonitorStatus{n - 1, 4, false});
  if (q.setMainMonitor->try_send(n)) {
    logger::Println(tag, std::string(" settings shared state"));
    std::lock_guard lock(mu_);
    for (auto& m : currentMonitor_) m.IsShared = false;
    if (static_cast<std::size_t>(n - 1) < currentMonitor_.size()) currentMonitor_[static_cast<std::size_t>(n - 1)].IsShared = true;
  }
  if (share_.isMultiMonitorEnabled.load() == params::Status::Disabled) {
    logger::Println(tag, std::string(" multimonitor is disabled "));
  } else {
    SendMonitorRefresh(tag);
  }
}

// n arrives 1-based and is stored 0-based: 2 becomes mainMonitorID_ 1. fullImage tells the writer
// loop to send a whole frame next.
void RemoteControlAgent::MainMonitorEvent(WriterState& w, int n) {
  int mainIndex = 0;
  {
    std::lock_guard lock(mu_);
    mainMonitorID_ = n - 1;
    mainIndex = mainMonitorID_;
  }
  logger::Println(kScreenLoopTag, std::string(" setting main monitor "), mainIndex);
  const std::vector<screen::Monitor> monitors = Monitors();
  sendMonitorInfo(monitors, static_cast<int>(monitors.size()), true, share_.imgTime.load(), true, mainIndex);
  w.fullImage = true;
}

void RemoteControlAgent::setImageQuality(const std::string& word) {
  constexpr const char* tag = "RemoteControlAgent::setImageQuality::";
  struct Row {
    const char* word;
    int quality;
    const char* log;
  };
  // Each word the viewer sends maps to an encoder quality value; for example "75_PERCENT" gives
  // 60.
  static constexpr Row kTable[] = {{"100_PERCENT", 90, "setting image quality as 100"},
                                   {"75_PERCENT", 60, "setting image quality as 75"},
                                   {"50_PERCENT", 40, "setting image quality as 50"},
                                   {"25_PERCENT", 15, "setting image quality as 25"}};
  // A matching word sets the quality, is echoed back to the viewer and is stored; an unknown word
  // is only logged and changes nothing.
  for (const Row& row : kTable) {
    if (word != row.word) continue;
    logger::Println(tag, std::string(row.log));
    jpegEncoderQuality_ = row.quality;
    WriteString(encoder_.ImageQuality(word));
    std::lock_guard lock(mu_);
    currentColorQuality_ = word;
    return;
  }
  logger::Println(tag, std::string("Unhandled Quality"));
}

// Asks a running writer to stop, then polls it up to 12 times at timing_.writer.restartPoll. If
// the writer still runs after that, or the session stops during a wait, no new writer is started.
void RemoteControlAgent::restart(std::stop_token session) {
  constexpr const char* tag = "RemoteControlAgent::restart::";
  if (share_.imgWriterRunning.load()) {
    if (share_.Queues().scrWriterStop->try_send(true)) {
      logger::Println(tag, std::string(" sent stop to screen writer"));
    } else {
      logger::Println(tag, std::string(" screen writer stop channel full"));
    }
    for (int wait = 1; wait <= 12 && share_.imgWriterRunning.load(); ++wait) {
      logger::Println(tag, std::string(" waiting for imgWriter to stop"));
      if (!queue::SleepFor(timing_.writer.restartPoll, session)) return;
      // From the seventh poll on, each poll logs the writer's shared state.
      if (wait >= 7 && share_.imgWriterRunning.load()) {
        // Threads cannot be walked here as a whole; the writer's own state tells why it hangs.
        logger::Println(tag, std::string(" Unable to kill after 5 attempts, Channel Stack::\n"),
                        std::string("sharing status "), share_.screenSharingStatus.load(),
                        std::string(" frame "), share_.imgTime.load(), std::string(" ack "), share_.imgAck.load());
      }
    }
    if (share_.imgWriterRunning.load()) {
      logger::Println(tag, std::string(" Unable to restart after 10 attempts to stop screenWriter"));
      return;
    }
  } else {
    logger::Println(tag, std::string(" Image writer is not running"));
  }
  // The idle watcher is restarted with the session token before the new writer is spawned.
  if (idleWatchEnabled_.load()) {
    double minutes = 0;
    {
      std::lock_guard lock(mu_);
      minutes = sessionSettings_.IdleTimeOutDuration;
    }
    logger::Println(tag, std::string(" restarting idle session handler "), minutes);
    StartIdleWatcher(session);  // stops the running watcher first: one watcher at a time
  } else {
    logger::Println(tag, std::string(" idle session handler not working "));
  }
  logger::Println(tag, std::string(" Restarting screen writer"));
  tasks_.Spawn([this, session] { startScreenWriter(session); });
}

// Only one approval wait runs at a time. The flag is tested and set under approvalMu_, and
// ClearOnExit resets it on every return path, so a later call can wait again.
void RemoteControlAgent::handleScreenSharing(protocol::QSTandor technician, std::stop_token session) {
  constexpr const char* tag = "RemoteControlAgent::handleQS::";
  {
    std::lock_guard lock(approvalMu_);
    if (waitingForApproval_.load()) return;
    waitingForApproval_ = true;
  }
  struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag = false; }
  } clear{waitingForApproval_};

  logger::Println(tag, std::string(" image writer not running"));
  // Blocks until the channel yields or the session stops; a failed wait returns without sharing.
  // The following send puts true back into the same channel.
  if (!share_.sharingStatus.recv(session)) return;
  logger::Println(tag, std::string(" screen sharing is approved"));
  share_.sharingStatus.send(true, session);
  share_.screenSharingStatus = kSharingRunning;
  // A stopped session keeps the running status but gets no technician and no writer.
  if (share_.isStopped.load()) return;

  {
    // The technician is stored before the tasks that use its name are spawned.
    std::lock_guard lock(mu_);
    technicianName_ = technician.CName;
    primaryTechnician_ = technician;
  }
  const std::string name = technician.CName;
  tasks_.Spawn([this, name] { constructNameMessage(name); });
  WriteUiLine(encoder_.PipeSessionStatus("Connected"));
  tasks_.Spawn([this, name] { constructNameMessage(name); });
  tasks_.Spawn([this, session] { startScreenWriter(session); });
  logger::Println(tag, std::string(" Screen Sharing Can be started"));
}

}  // namespace rc::agent
