// The agent run loop and the shutdown.

#include <thread>

#include "internal/commonutils/display/display_switch_monitor.hpp"
#include "internal/commonutils/process/recover.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/desktop/handed_files_sweep.hpp"
#include "remotecontrol/log_tags.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/sys/queue/select.hpp"
#include "remotecontrol/sys/queue/ticker.hpp"

namespace rc::agent {

namespace {
constexpr const char* kAgentLoopTag = "RemoteControlAgent::Start::";
}  // namespace

// Each member is a copy of a part of the startup state; archives_ reads timing_.zip after timing_
// was moved into, so timing_ must stay declared before archives_ in the class. The callback given
// to archives_ sends its lines through WriteUiLine on this agent.
RemoteControlAgent::RemoteControlAgent(const StartupState& start, AgentTiming timing)
    : start_(start),
      timing_(std::move(timing)),
      common_(start.common),
      settings_(start.settings),
      monitoring_(start.monitoring),
      archives_(timing_.zip, [this](const std::string& line) { WriteUiLine(line); }) {}

RemoteControlAgent::~RemoteControlAgent() {
  // Stops the session's tasks and waits for all of them before anything they use is torn down.
  session_.request_stop();
  tasks_.JoinAll();
  {
    // Its queued archives go back to archives_, which must still exist.
    std::shared_ptr<filetransfer::FileTransfer> fileTransfer;
    {
      std::lock_guard lock(mu_);
      // The shared pointer leaves the member under mu_ and is released when the block ends,
      // outside the lock, while the members are all still alive.
      fileTransfer.swap(xFileTransfer_);
    }
  }
  if (auto input = CurrentInput()) input->Cleanup();
}

// Runs the session on the calling thread until the connection loop ends, an exitAgent_ message
// comes or the session is stopped, then reports "defer_Close" on exit_.
void RemoteControlAgent::Start(bool reboot, const std::string& displayDetection,
                               std::shared_ptr<queue::Channel<bool>> uiStart, bool displaySet,
                               const std::string& roleChange) {
  const std::stop_token session = session_.get_token();
  logger::Println("", std::string("is reboot session ----- "), reboot);
  // Set only when EndSession's send got through, so the send at the end runs only when EndSession
  // never ran or its send failed.
  bool reported = false;  // "defer_Close" is on its way to main

  commonutils::process::RecoverWithLog("RemoteControlAgent::Start", [&] {
    if (timing_.removeLeftFiles) {
      desktop::RemoveDesktopUsersLeftHandedFiles(timing_.system.pageRoot,
                                                 {desktop::kPageReadTime, timing_.userFilesKept});
    }
    // Learnt while the gateway is dialled, so the first technician finds the facts known.
    LearnDesktop(session);
    std::unique_ptr<commonutils::display::DisplaySwitchMonitor> displayMonitor;
    if (timing_.monitorDisplay) {
      // Uses the configured monitor when timing_ holds one, else one built from the display probe
      // path.
      displayMonitor = timing_.displayMonitor
                           ? commonutils::display::MonitorUserGUIAuth(*timing_.displayMonitor, displaySet, session)
                           : commonutils::display::MonitorUserGUIAuth(2, Paths().displayProbe, displaySet, session);
    }
    // The connection loop signals its end with try_send, so it never blocks if the loop has
    // already stopped.
    queue::Channel<bool> loopStop(1);
    // The threads watch the session token, not their own: a jthread's destructor requests a stop
    // that these tasks ignore, then joins, so they end only through session_ and the closed
    // connection.
    std::jthread connectionLoop([&, roleChange, displayDetection](std::stop_token) {
      handleWsConnection(roleChange, displayDetection, session);
      loopStop.try_send(true);
    });
    std::jthread pipeReader([&](std::stop_token) { tandorStatusPipeReader(session); });
    std::jthread packer([&](std::stop_token) { PackFolders(session); });
    // Runs before the session's tasks are joined, also when a fault unwinds this scope. main hears
    // of the end at once: a task stuck in a read that never returns must not keep the shutdown,
    // whose grace covers it, from starting.
    struct EndSession {
      RemoteControlAgent* agent;
      bool& reported;
      // Declared after the three threads, so this destructor runs before their joins; declared
      // above them, it would run only after every task had ended.
      ~EndSession() {
        agent->session_.request_stop();
        reported = agent->exit_.try_send("defer_Close");
        // Ends a read in progress, so the connection loop and its reader come to an end.
        if (auto slot = agent->CurrentConnection(); slot.connection) slot.connection->Close("session ended", nullptr);
      }
    } endSession{this, reported};
    // Each tick runs handleMonitoring on this thread.
    queue::Ticker ticker(timing_.statsTick);

    bool running = true;
    queue::Select sel;
    if (displayMonitor) {
      // A display authorisation change relearns the desktop, marks the exit message and asks the
      // UI handler to start again.
      sel.on(*displayMonitor->changes(), [&](bool) {
        logger::Println(kAgentLoopTag, std::string(" User Auth change"));
        LearnDesktop(session);
        common_.ExitMessage = "agentClosed";
        // try_send does not block: a null or full channel only logs the error.
        if (uiStart && uiStart->try_send(true)) {
          logger::Println(kAgentLoopTag, std::string(" updated Ui handler"));
        } else {
          logger::Println(kAgentLoopTag, std::string(" error updating ui handler"));
        }
        if (share_.screenSharingStatus.load() == kSharingRunning) {
          logger::Println(kAgentLoopTag, std::string("login event so restarting the screen capturer"));
          restart(session);
        }
      });
    }
    sel.on(loopStop, [&](bool) {
      logger::Println(kAgentLoopTag, std::string(" stop recieved for Agent loop"));
      running = false;
    });
    // Either message ends the loop after the handler that is running returns.
    sel.on(exitAgent_, [&](std::string code) {
      logger::Println(kAgentLoopTag, std::string(" agent closed by "), code);
      running = false;
    });
    sel.on(ticker.ticks(), [&](queue::Clock::time_point) { handleMonitoring(); });
    while (running && !session.stop_requested()) sel.wait(session);
    logger::Println(kAgentLoopTag, std::string(" Stopped Agent Loop"));
    ticker.stop();
  });
  // Covers a fault that came before EndSession was built.
  session_.request_stop();
  if (!reported) exit_.try_send("defer_Close");
}

// With full set, it also clears keepRunning_ and signals stopQueue; both modes signal
// closeIdleComputer_. The caller then waits for timing_.shutdownGrace, with the running tasks
// counted before and after.
void RemoteControlAgent::stopAllGoRoutine(const std::shared_ptr<queue::Channel<bool>>& stopQueue, bool full) {
  logger::Println("RemoteControlAgent::stopAllGoRoutine::", std::string(" sending stop to all tasks"));
  if (full) {
    const std::string& mode = start_.options.sessionType;
    // For these session types this only logs.
    if (mode == "ras" || mode == "Vks" || mode == "vksUser") {
      logger::Println("RemoteControlAgent::stopAllGoRoutine::", std::string(" sending close to vks agent"));
    }
    keepRunning_ = false;
    logger::Println("RemoteControlAgent::stopAllGoRoutine::", std::string(" sending stop Session Monitoring channel"));
    if (stopQueue) stopQueue->try_send(true);
  }
  closeIdleComputer_.try_send(true);
  logger::Println("RemoteControlAgent::stopAllGoRoutine::", std::string(" tasks still running "), RunningTasks());
  std::this_thread::sleep_for(timing_.shutdownGrace);
  logger::Println("RemoteControlAgent::stopAllGoRoutine::", std::string(" tasks still running "), RunningTasks());
}

ConnectionSlot RemoteControlAgent::CurrentConnection() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so a write can use it after the lock is released.
  return slot_;
}

commonutils::SettingsJson RemoteControlAgent::CurrentSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

std::expected<void, std::string> RemoteControlAgent::WriteString(const std::string& text) {
  // The snapshot is taken first, so the write itself runs without holding mu_.
  return WriteOn(CurrentConnection(), text);
}

std::expected<void, std::string> RemoteControlAgent::WriteOn(const ConnectionSlot& slot, const std::string& text) {
  // No connection is an error, not a silent drop.
  if (!slot.connection) return std::unexpected(std::string("no connection"));
  return slot.connection->WriteString(text, slot.errors.get());
}

void RemoteControlAgent::WriteUiLine(const std::string& line) {
  // The UI reads one command a line: a viewer's text with a line break inside would make two.
  const auto lineEnd = line.find_first_of("\r\n");
  // A break is allowed only as the last two characters, or nowhere: "x\r\n" has its first break at
  // 1 = 3 - 2 and is written; "x\ny\r\n" has it at 1 while size - 2 is 4, so it is dropped.
  if (lineEnd != std::string::npos && lineEnd != line.size() - 2) {
    logger::Println("RemoteControlAgent::WriteUiLine::", std::string(" line with a line break inside dropped"));
    return;
  }
  common_.WritePipe(line, Paths().agentToUiPipe);
}

void RemoteControlAgent::NotHandled(const std::string& what, const std::string& text) {
  logger::Println(kHandleStringTag, std::string(" not handled yet: ") + what,
                  logger::Outside(text));
}

}  // namespace rc::agent
