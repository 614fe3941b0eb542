#pragma once
// The display-switch monitor: repeats the display search on login-manager session signals and
// on a ticker, and reports each change of the display store on a queue without buffer room.

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "internal/commonutils/display/display_discovery.hpp"
#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/login/login_manager.hpp"
#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::commonutils::display {

struct MonitorOptions {
  DisplaySearch search;  // its verbosity and probe path; its stop token is the monitor's own
  std::chrono::milliseconds first_period{3000};    // no display at start and signals working
  std::chrono::milliseconds delayed_period{15000}; // otherwise
  std::chrono::milliseconds fast_period{10000};    // after the third change between two signals
  login::BusSource bus = login::SharedSystemBus;
  DisplayEnvStore* store = &ProcessDisplayEnv();
};

class DisplaySwitchMonitor {
 public:
  // Starts the task; it ends when `context` is stopped or the monitor is destroyed.
  DisplaySwitchMonitor(MonitorOptions options, bool display_set, std::stop_token context);
  ~DisplaySwitchMonitor();
  DisplaySwitchMonitor(const DisplaySwitchMonitor&) = delete;
  DisplaySwitchMonitor& operator=(const DisplaySwitchMonitor&) = delete;

  // true after each change; closed when the monitor stops.
  const std::shared_ptr<queue::Channel<bool>>& changes() const { return changes_; }

 private:
  void Run(std::stop_token st, bool display_set);
  bool authChecker(std::stop_token st, const DisplaySearch& search);

  MonitorOptions options_;
  std::shared_ptr<queue::Channel<bool>> changes_;
  std::jthread task_;
  std::stop_callback<std::function<void()>> context_link_;
};

std::unique_ptr<DisplaySwitchMonitor> MonitorUserGUIAuth(MonitorOptions options, bool display_set,
                                                         std::stop_token context);

// With the default search, periods, bus and store.
std::unique_ptr<DisplaySwitchMonitor> MonitorUserGUIAuth(int verbosity, const std::string& probe_path,
                                                         bool display_set, std::stop_token context);

}  // namespace rc::commonutils::display
