#include "remotecontrol/startup.hpp"

#include "internal/commonutils/display/display_discovery.hpp"
#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/login/login_manager.hpp"
#include "internal/commonutils/user/session_paths.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/signal_watcher.hpp"
#include "remotecontrol/sys/queue/channel.hpp"
#include "remotecontrol/sys/queue/select.hpp"
#include "remotecontrol/ui_starter.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace rc::agent {

namespace {

constexpr const char* kStartupTag = "main::";
// How long the end with tasks still running gives the clean-up that its skipped destructors
// would have done.
constexpr std::chrono::seconds kLeftoverCleanupLimit{2};

std::string EnvOr(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void OpenAuditLog(StartupState& s) {
  const std::string dir = Paths().auditLogDir;
  ::unlink((logger::CleanPath(dir) + "/" + kAuditLogName).c_str());
  auto opened = logger::NewLogger(dir, kAuditLogName, 1);
  if (!opened.error.empty()) logger::Println(kStartupTag, std::string(" error setting session audit log "), opened.error);
  s.audit = opened.logger;
  s.audit->Println(std::string("Session Started"));
  s.audit->Println(std::string("Session initiated by "), s.options.email);
}

void FillCommonUtilities(StartupState& s) {
  auto& cu = s.common;
  cu.ExitMessage = "agentClosed";
  cu.IsTestServer = false;
  cu.IsTandorAgent = s.uiMode;
  cu.AgentVersion = cu.VersionChecker(Paths().versionFile).first;
  cu.QuickLaunchOpts = cu.CheckQuickLaunchOptions(EnvOr("XDG_CURRENT_DESKTOP"));
  cu.UserAgent = cu.GenerateUserAgent(s.options.sessionType, cu.AgentVersion);
}

void FindDisplay(StartupState& s) {
  // The display the agent inherited, found again, is as good as a new one.
  if (commonutils::display::UpdateDisplayEnv(1, Paths().displayProbe) != commonutils::display::DisplayEnvResult::NotFound) {
    logger::Println(kStartupTag, std::string("Display environment has been set"));
    s.displaySet = true;
    s.displayDetection = "notDetected";
    return;
  }
  logger::Println(kStartupTag, std::string(" error setting display environment"));
  s.common.ExitMessage = "xauthError";
  s.displayDetection = commonutils::login::CheckSessionType();
}

// The tasks that follow the desktop UI program: SIGHUP from the kernel (taken by the signal
// watcher) or the parent watch when the UI is the agent's parent, else the UI starter.
struct UiModeWatchers {
  std::unique_ptr<ParentWatch> parentWatch;
  std::unique_ptr<UiStarter> starter;
};

UiModeWatchers StartUiModeWatchers(StartupState& s) {
  UiModeWatchers w;
  if (!s.uiMode) return w;
  if (s.options.sessionType == "normal") {
    logger::Println(kStartupTag, std::string("Session is of type Normal Mode"));
    const std::string err = s.common.SetParentDeathSignal();
    if (err.empty()) {
      logger::Println(kStartupTag, std::string("successfully set up parent death signal"));
      // A parent that ended during the display search sent nothing: the agent has another parent.
      if (const pid_t now = ::getppid(); now != s.parentAtStart) {
        logger::Println(kStartupTag, std::string(" parent process ended before the parent death signal was set "),
                        static_cast<long long>(s.parentAtStart), static_cast<long long>(now));
        s.exitQueue->try_send(true);
      }
    } else {
      logger::Println(kStartupTag, std::string("error setting up parent death signal"), err);
      w.parentWatch = std::make_unique<ParentWatch>(s.parentAtStart, s.exitQueue);
    }
    return w;
  }
  logger::Println(kStartupTag, std::string("Session is of type "), s.options.sessionType);
  UiStarterConfig config;
  config.commandLine = AgentUiCommandLine(Paths().uiProgram, s.options);
  config.statusPipe = Paths().agentToUiPipe;
  w.starter = std::make_unique<UiStarter>(std::move(config), s.uiStartQueue, s.stopQueue);
  return w;
}

// Runs each step on a thread of its own and waits until all have returned or `limit` passed; a
// step still running then is left to the end of the process.
void RunEachWithin(std::chrono::milliseconds limit, std::vector<std::function<void()>> steps) {
  auto done = std::make_shared<queue::Channel<bool>>(steps.size());
  for (auto& step : steps) {
    std::thread([done, step = std::move(step)] {
      step();
      done->try_send(true);
    }).detach();
  }
  const auto deadline = queue::Clock::now() + limit;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!done->recv({}, deadline)) return;
  }
}

// After the shutdown's grace period the process ends, whatever a task is still doing: one stuck
// in the X server, on the bus or on a child must not keep the agent alive. Waiting for it (the
// joins of the run loop and of the agent's tasks) could take forever. That end skips every
// destructor, so what they would do for the customer goes first: the session's files and
// folders are removed, and a button or key a viewer holds is released. Each within a limit: the
// disk or the X server may be what the remaining tasks are stuck on.
void EndIfTasksRemain(RemoteControlAgent& agent, const std::atomic<bool>& runLoopEnded) {
  const std::size_t running = agent.RunningTasks() + (runLoopEnded.load() ? 0 : 1);
  if (running == 0) return;
  logger::Println(kStartupTag, std::string(" ending with tasks still running "), running);
  RunEachWithin(kLeftoverCleanupLimit, {[] { commonutils::user::RemoveSessionPaths(kLeftoverCleanupLimit); }, [&agent] { agent.cleanup(); }});
  logger::Flush();
  std::_Exit(0);
}

}  // namespace

int RunAgent(const Options& options, pid_t parentAtStart) {
  StartupState s;
  s.options = options;
  s.parentAtStart = parentAtStart;
  s.uiMode = IsUiMode(options.productType);
  InstallPaths(SetPath(options.sessionType, options.applicationPath, s.uiMode));

  logger::SetLogDir(Paths().processLogDir, kProcessLogName);
  logger::Println(kStartupTag, std::string(47, '=') + "App Start" + std::string(58, '='));

  OpenAuditLog(s);
  FillCommonUtilities(s);
  FindDisplay(s);
  const UiModeWatchers uiWatchers = StartUiModeWatchers(s);

  auto [settings, err] = s.common.LoadSettings(Paths().settingsFile);
  if (!err.empty()) {
    logger::Println(kStartupTag, std::string(" Error reading settings"), err);
    logger::Flush();
    return 0;
  }
  s.settings = std::move(settings);
  logger::Println(kStartupTag, std::string(" Settings read"), s.settings);

  s.arguments = {options.email, options.isDemoSession, options.isDemoTech, options.applicationPath,
                 OsType(options.version)};
  s.monitoring = params::GetTimeStamp(s.settings);

  RemoteControlAgent agent(s);
  logger::Println(kStartupTag, std::string(" Starting Agent"));
  std::atomic<bool> runLoopEnded{false};
  std::jthread runLoop([&] {
    agent.Start(options.isReboot, s.displayDetection, s.uiStartQueue, s.displaySet, options.isRolechange);
    runLoopEnded = true;
  });
  SignalWatcher hangups(s.exitQueue);

  queue::Select sel;
  sel.on(*s.exitQueue, [&](bool) { logger::Println(kStartupTag, std::string("Exiting agent")); });
  sel.on(agent.Exit(), [&](std::string text) { logger::Println(kStartupTag, std::string("Exiting agent "), text); });
  sel.wait({});
  agent.RequestStop();
  agent.stopAllGoRoutine(s.stopQueue, true);
  EndIfTasksRemain(agent, runLoopEnded);
  runLoop.join();
  logger::Flush();
  return 0;
}

}  // namespace rc::agent
