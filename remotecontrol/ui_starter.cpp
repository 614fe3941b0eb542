#include "remotecontrol/ui_starter.hpp"

#include <unistd.h>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "internal/commonutils/process/pipe_writer.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/sys/queue/select.hpp"
#include "remotecontrol/sys/queue/sleep.hpp"

namespace rc::agent {

namespace {
constexpr const char* kStarterTag = "main::UiStarteer::";
constexpr const char* kSignalsTag = "main::HandleSystemSignals::";
constexpr const char* kLoginTag = "main::handleSignal::";
constexpr const char* kSessionTag = "main::handleSessionSignal::";
constexpr const char* kWatchTag = "RemoteControlAgent::isAgentUiAlive::";
}  // namespace

std::vector<std::string> AgentUiCommandLine(const std::string& program, const Options& o) {
  return {program, "-r", o.isRolechange, "-v", o.version, "-d", o.isDemoSession, "-t", o.isDemoTech,
          "-u", o.sessionType, "-s", o.email, "-p", "/tmp"};
}

UiStarter::UiStarter(UiStarterConfig config, std::shared_ptr<queue::Channel<bool>> uiStart,
                     std::shared_ptr<queue::Channel<bool>> stopQueue)
    : config_(std::move(config)), uiStart_(std::move(uiStart)), stopQueue_(std::move(stopQueue)) {
  starter_ = std::jthread([this](std::stop_token st) { invokeAgentUI(st); });
}

UiStarter::~UiStarter() {
  // The starter made the signal task: it is stopped only once the starter has ended.
  starter_ = {};
  signals_ = {};
}

std::string UiStarter::LastSessionId() const {
  std::lock_guard lock(mu_);
  return lastSession_;
}

void UiStarter::invokeAgentUI(std::stop_token st) {
  logger::Println(kStarterTag, std::string(" loop has been started"));
  signals_ = std::jthread([this](std::stop_token s) { handleSystemSignals(s); });
  uiStart_->send(true, st);
  while (!st.stop_requested()) {
    if (!uiStart_->recv(st)) break;
    logger::Println(kStarterTag, std::string(" received ui handle"));
    if (!queue::SleepFor(config_.restartDelay, st)) break;
    if (commonutils::login::CheckDisplayManager(config_.bus)) {
      logger::Println(kStarterTag, std::string(" initiating UI"));
      if (!uiRunning_.load() && !st.stop_requested()) RunUi(st);
    } else {
      logger::Println(kStarterTag, std::string(" cannot open ui "));
    }
    logger::Println(kStarterTag, std::string(" restarting ui loop"));
    if (!st.stop_requested() && commonutils::login::CheckDisplayManager(config_.bus)) {
      if (uiStart_->try_send(true)) {
        logger::Println(kStarterTag, std::string("updated ui handle"));
      } else {
        logger::Println(kStarterTag, std::string("unable to update ui handle"));
      }
    }
  }
  logger::Println(kStarterTag, std::string("closing ui starter loop"));
}

void UiStarter::RunUi(std::stop_token st) {
  logger::Println(kStarterTag, std::string(" getting session-ID"));
  if (std::string current = commonutils::login::GetCurrentsession(config_.bus); !current.empty()) {
    logger::Println(kStarterTag, std::string(" previous and current session id are not same"));
    std::lock_guard lock(mu_);
    lastSession_ = std::move(current);
  }
  {
    std::lock_guard lock(mu_);
    uiRun_ = std::stop_source();
    exit_.reset();
    uiRunning_ = true;
  }
  commonutils::process::RunOptions options;
  options.timeout = std::chrono::milliseconds(0);
  options.max_output = config_.maxOutput;
  options.env = commonutils::display::ProcessDisplayEnv().ChildEnv();
  options.stop = st;
  const commonutils::process::RunResult r = commonutils::process::RunProcess(config_.commandLine, options);
  if (r.status != 0) {
    logger::Println(kStarterTag, std::string("error starting Ui "), r.error);
  } else {
    logger::Println(kStarterTag, std::string("Ui has been closed "), r.output);
  }
  std::lock_guard lock(mu_);
  uiRun_.request_stop();
  uiRunning_ = false;
}

// Every signal reaches both subscriptions of the shared bus connection: the login queue's copy
// asks for the greeter check, the session queue's copy goes through the session table. This task
// only hands work on, so the two one-slot queues are emptied as fast as signals come; the checks,
// which wait on the bus and on the UI's pipe (up to 1 s), run on a worker each.
void UiStarter::handleSystemSignals(std::stop_token st) {
  logger::Println(kSignalsTag, std::string("starting system signal handler"));
  auto checks = [this](queue::Channel<bool>& requests, void (UiStarter::*check)()) {
    return std::jthread([this, &requests, check](std::stop_token s) {
      while (requests.recv(s)) (this->*check)();
    });
  };
  std::jthread greeterWorker = checks(greeterChecks_, &UiStarter::handleSignal);
  std::jthread sessionWorker = checks(sessionChecks_, &UiStarter::SessionCheck);

  auto logins = commonutils::login::DbusMonitorlogin(config_.bus);
  auto [sessions, subscribed] = commonutils::login::DbusMonitorSession(true, config_.bus);
  bool running = true;
  queue::Select sel;
  sel.on(*stopQueue_, [&](bool) { running = false; });
  if (logins) {
    sel.on(*logins, [&](commonutils::login::DbusSignal signal) {
      if (!signal.member.empty()) greeterChecks_.try_send(true);
    });
  }
  if (subscribed && sessions) {
    sel.on(*sessions, [&](commonutils::login::DbusSignal signal) {
      if (!signal.member.empty()) handleSessionSignal(signal.interface + "." + signal.member);
    });
  }
  while (running && sel.wait(st) == queue::SelectResult::Handled) {
  }
  logger::Println(kSignalsTag, std::string("received exit"));
  logger::Println(kSignalsTag, std::string(" closing signal loop"));
}

bool UiStarter::RequestStart() { return uiStart_->try_send(true); }

// The starter runs in UI mode only. "exit" goes once to each UI run: the pipe writer keeps it for
// that UI until it reads or ends, and a second one written close behind could reach the UI in the
// same read. One the writer dropped (no pipe yet, or a pipe it refuses) was never told, and the
// next check tells it again. An "exit" the UI did not take before it ended is dropped: the next UI
// would close at once.
void UiStarter::TellUiToClose() {
  std::optional<commonutils::process::PipeMessage> exit;
  {
    std::lock_guard lock(mu_);
    if (!uiRunning_.load() || (exit_ && exit_->Now() != commonutils::process::PipeDelivery::Dropped)) return;
    exit_ = exit = commonutils::process::HandToPipeWriter("exit", config_.statusPipe, uiRun_.get_token());
  }
  exit->Wait(std::chrono::seconds(1));
}

void UiStarter::handleSignal() {
  if (commonutils::login::CheckDisplayManager(config_.bus)) {
    logger::Println(kLoginTag, std::string("not a greeter screen"));
    if (uiRunning_.load()) {
      logger::Println(kLoginTag, std::string("Ui already running "));
    } else if (RequestStart()) {
      logger::Println(kLoginTag, std::string("updating ui handler"));
    }
    return;
  }
  logger::Println(kLoginTag, std::string(" greeter screen"));
  if (uiRunning_.load()) {
    logger::Println(kLoginTag, std::string(" closing Ui"));
    TellUiToClose();
  }
}

void UiStarter::handleSessionSignal(const std::string& member) {
  if (member == "org.freedesktop.login1.Session.Lock" || member == "org.freedesktop.login1.Manager.SessionRemoved" ||
      member == "org.freedesktop.login1.Manager.UserRemoved") {
    logger::Println(kSessionTag, std::string("Lock Screen or new deleted session"));
  } else if (member == "org.freedesktop.login1.Session.Unlock" || member == "org.freedesktop.login1.Manager.UserNew" ||
             member == "org.freedesktop.login1.Manager.SessionNew") {
    logger::Println(kSessionTag, std::string("New session or Unlock screen"));
    sessionChecks_.try_send(true);
  } else {
    logger::Println(kSessionTag, std::string("  Unhandled signal"), member);
    greeterChecks_.try_send(true);
  }
}

void UiStarter::SessionCheck() {
  if (!uiRunning_.load()) {
    if (RequestStart()) logger::Println(kSessionTag, std::string(" updating ui handler"));
    return;
  }
  const std::string current = commonutils::login::GetCurrentsession(config_.bus);
  const std::string last = LastSessionId();
  if (current.empty() || current == last) {
    logger::Println(kSessionTag, std::string(" Logged into same session"));
    return;
  }
  logger::Println(kSessionTag, std::string(" session id's are different previous sessionid "), last);
  logger::Println(kSessionTag, std::string("session id's are different current sessionId "), current);
  logger::Println("main::handleSessionSignal:: closing UI");
  TellUiToClose();
  if (RequestStart()) logger::Println(kSessionTag, std::string(" updating ui handler"));
}

ParentWatch::ParentWatch(pid_t parent, std::shared_ptr<queue::Channel<bool>> exitQueue,
                         std::chrono::milliseconds interval)
    : thread_([parent, exitQueue, interval](std::stop_token st) {
        logger::Println(kWatchTag, std::string("Alive Cheacker Has been started"));
        // A process id can be reused; the parent is gone once this process has a new parent.
        do {
          if (const pid_t now = ::getppid(); now != parent) {
            logger::Println(kWatchTag, std::string(" parent process has gone "), static_cast<long long>(parent),
                            static_cast<long long>(now));
            exitQueue->send(true, st);
            break;
          }
        } while (queue::SleepFor(interval, st));
        logger::Println("RemoteControlAgent::isAgentUiAlive::Failed");
      }) {}

ParentWatch::~ParentWatch() = default;

}  // namespace rc::agent
