#pragma once
// The agent's watch over the desktop UI program and the computer's login sessions.
//
// When the agent starts the UI itself, the UI starter keeps it running: it starts it again after
// it ends, tells it to close when the login greeter takes the screen, and starts it anew in a
// new login session. When the UI is the agent's parent, the parent watch ends the agent once the
// parent has gone.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/commonutils/login/login_manager.hpp"
#include "internal/commonutils/process/pipe_writer.hpp"
#include "remotecontrol/options.hpp"
#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::agent {

// The UI program's command line: the program, then the agent's own option values.
std::vector<std::string> AgentUiCommandLine(const std::string& program, const Options& options);

struct UiStarterConfig {
  std::vector<std::string> commandLine;
  std::string statusPipe;  // where "exit" tells the UI to close
  std::chrono::milliseconds restartDelay{std::chrono::seconds(10)};
  // Bytes of the UI's standard output kept for the log; the rest is read and dropped.
  std::size_t maxOutput = 64 * 1024;
  commonutils::login::BusSource bus = commonutils::login::SharedSystemBus;
};

class UiStarter {
 public:
  // Starts the login-signal task and the starter, which starts the UI once at once.
  UiStarter(UiStarterConfig config, std::shared_ptr<queue::Channel<bool>> uiStart,
            std::shared_ptr<queue::Channel<bool>> stopQueue);
  // Stops both tasks; a UI still running is ended with them.
  ~UiStarter();
  UiStarter(const UiStarter&) = delete;
  UiStarter& operator=(const UiStarter&) = delete;

  bool UiRunning() const { return uiRunning_.load(); }
  std::string LastSessionId() const;

 private:
  void invokeAgentUI(std::stop_token st);
  void RunUi(std::stop_token st);
  void handleSystemSignals(std::stop_token st);
  // The greeter check, run for every login signal.
  void handleSignal();
  // The session-signal table: its log line, then the check its row asks for.
  void handleSessionSignal(const std::string& member);
  void SessionCheck();
  bool RequestStart();
  // Writes "exit" to the UI running now, unless one was written or still waits for it; nothing
  // when none runs.
  void TellUiToClose();

  const UiStarterConfig config_;
  const std::shared_ptr<queue::Channel<bool>> uiStart_;
  const std::shared_ptr<queue::Channel<bool>> stopQueue_;
  std::atomic<bool> uiRunning_{false};
  mutable std::mutex mu_;
  std::string lastSession_;
  std::stop_source uiRun_;  // one per UI run, stopped when that UI has ended
  // The "exit" handed to the writer for this UI run, if any.
  std::optional<commonutils::process::PipeMessage> exit_;
  // Requests for the two checks, each taken by a worker of its own. A check reads the login
  // manager's state when it runs, so a request that finds one still waiting is served by it.
  queue::Channel<bool> greeterChecks_{1};
  queue::Channel<bool> sessionChecks_{1};
  std::jthread signals_;
  std::jthread starter_;
};

// Ends the agent (true on `exitQueue`) once the parent process is no longer `parent`: the UI
// that started the agent has gone and the agent was handed to another process.
class ParentWatch {
 public:
  ParentWatch(pid_t parent, std::shared_ptr<queue::Channel<bool>> exitQueue,
              std::chrono::milliseconds interval = std::chrono::seconds(2));
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace rc::agent
