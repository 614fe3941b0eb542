/*
 * Keeps the display store in step with the active login session by rerunning the display search
 * from a background task. The task waits on two sources at once: login-manager session signals,
 * when the subscription gives a queue, and a ticker. Each wakeup goes through authChecker, which
 * may rewrite the store and then hands one true to the zero-capacity changes queue. Stopping the
 * caller's token or destroying the monitor ends the loop, closes the queue and stops the ticker.
 */
#include "internal/commonutils/display/display_switch_monitor.hpp"

#include "internal/logger/logger.hpp"
#include "remotecontrol/sys/queue/select.hpp"
#include "remotecontrol/sys/queue/ticker.hpp"

namespace rc::commonutils::display {

using login::DbusMonitorSession;
using login::DbusSignal;
using login::GetActiveSessionDisplay;

namespace {
constexpr std::string_view kTag = "MonitorGUIAuth::";
}  // namespace

// Members start in declaration order, so the queue exists before the task can send on it. The
// context link comes last; a context that is already stopped runs its callback at once and stops
// the running task.
DisplaySwitchMonitor::DisplaySwitchMonitor(MonitorOptions options, bool display_set, std::stop_token context)
    : options_(std::move(options)),
      changes_(std::make_shared<queue::Channel<bool>>(0)),
      task_([this, display_set](std::stop_token st) { Run(st, display_set); }),
      context_link_(context, std::function<void()>([this] { task_.request_stop(); })) {}

// The task must be stopped and joined here, because it uses options_ and changes_, which are
// destroyed after this body.
DisplaySwitchMonitor::~DisplaySwitchMonitor() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void DisplaySwitchMonitor::Run(std::stop_token st, bool display_set) {
  // A copy of the configured search with the task's token put into it and into its process
  // listing, so a stop reaches a search that is under way.
  DisplaySearch search = options_.search;
  search.stop = st;
  search.processes.stop = st;

  auto [signals, subscribed] = DbusMonitorSession(true, options_.bus);
  std::chrono::milliseconds period;
  // The short first_period is used only when signals are subscribed and no display was known at
  // start. With a display already set, or with no subscription, the ticker runs at delayed_period.
  if (subscribed && !display_set) {
    logger::Println("MonitorGUIAuth:: ", " error getting session Monitor/ displayEnvironemnt not set");
    period = options_.first_period;
  } else {
    logger::Println(kTag, "  starting delayed ticker");
    period = options_.delayed_period;
  }
  queue::Ticker ticker(period);
  int found_changes = 0;

  while (!st.stop_requested()) {
    queue::Select select;
    if (signals) {
      // A session signal reruns the check whatever its result and sets the count of ticker-found
      // changes back to zero.
      select.on(*signals, [&](DbusSignal) {
        logger::Println(kTag, "  Login/Switch User/Lock Event detected");
        authChecker(st, search);
        found_changes = 0;
      });
    }
    // found_changes counts ticks that brought a change since the last signal. The first, second
    // and third such ticks see counts 0, 1 and 2, so only the third switches the ticker to
    // fast_period; later ones see 3 or more and leave it alone.
    select.on(ticker.ticks(), [&](queue::Clock::time_point) {
      if (!authChecker(st, search)) return;
      if (found_changes == 2) ticker.reset(options_.fast_period);
      ++found_changes;
    });
    if (select.wait(st) == queue::SelectResult::Stopped) break;
  }
  logger::Println(kTag, "  Stopping");
  // After the close, a receiver that is waiting gets no value, which is how callers learn that the
  // monitor ended.
  changes_->close();
  ticker.stop();
}

bool DisplaySwitchMonitor::authChecker(std::stop_token st, const DisplaySearch& search) {
  DisplayEnvStore& store = *options_.store;
  auto session_display = GetActiveSessionDisplay(options_.bus);
  // When the active session has no display, a stored display that still answers is kept and no
  // change is reported. The search runs only when that display is unset or no longer active.
  if (!session_display) {
    const DisplayEnv current = store.Get();
    if (!current.display.empty() && isDisplayActive(current.display, current.xauthority, search)) return false;
    if (!SetLinuxDisplayEnv(search, store)) return false;
    logger::Println("MonitorGUIAuth::authChecker ::", "  Login/Switch User/Lock Event detected in second Case");
  } else {
    if (!SetLinuxDisplayEnv(search, store)) return false;
    logger::Println("MonitorGUIAuth::authChecker::", " Login/Switch User/Lock Event detected");
  }
  // The send gets the task's stop token, so a stop ends the wait even when nobody receives, as
  // when the monitor is destroyed.
  changes_->send(true, st);  // waits until the run loop takes it
  return true;
}

std::unique_ptr<DisplaySwitchMonitor> MonitorUserGUIAuth(MonitorOptions options, bool display_set,
                                                         std::stop_token context) {
  logger::Println(kTag, " Started");
  return std::make_unique<DisplaySwitchMonitor>(std::move(options), display_set, std::move(context));
}

// Everything else, including the process-wide store, keeps its MonitorOptions default.
std::unique_ptr<DisplaySwitchMonitor> MonitorUserGUIAuth(int verbosity, const std::string& probe_path,
                                                         bool display_set, std::stop_token context) {
  MonitorOptions options;
  options.search.verbosity = verbosity;
  options.search.probe_path = probe_path;
  return MonitorUserGUIAuth(std::move(options), display_set, std::move(context));
}

}  // namespace rc::commonutils::display
