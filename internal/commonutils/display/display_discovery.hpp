#pragma once
// Finding the live X display: candidates come from the X servers' command lines (display and
// authority file) and from trying displays :0 to :14 with every authority file met there; the
// display probe program decides which pair opens and shows a picture. The winner goes into the
// display store, which every later X connection of the agent reads.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/display/process_list.hpp"

namespace rc::commonutils::display {

struct DisplaySearch {
  int verbosity = 1;  // 1 writes the detailed log lines
  std::string probe_path;
  std::chrono::milliseconds probe_limit{1000};
  ProcessListOptions processes;
  // Where X servers keep their sockets: a display counts only when its socket belongs to an
  // accepted user (see ProcessListOptions::accepted_owners).
  std::filesystem::path x_socket_dir = "/tmp/.X11-unix";
  int scan_first = 0;   // the displays tried with every authority file
  int scan_count = 15;
  std::stop_token stop;
};

// One probe run: TimedRun's status (its exit status, -1 when it could not start or was ended by a
// signal, 500 when it had not ended within `limit`, which passes at once when not positive).
int timeOutFunctuion(const std::string& program, std::chrono::milliseconds limit, int verbosity,
                     const std::vector<std::string>& args, std::stop_token stop = {});

// True when the probe reports `display` with `auth` active (a black screen gets one pointer nudge).
bool isDisplayActive(const std::string& display, const std::string& auth, const DisplaySearch& search);

std::expected<DisplayEnv, std::string> GetDisplayEnv(const DisplaySearch& search);

// Runs the search and stores its result. Finding exactly the display and authority file the
// store already holds is a success too: Unchanged, not NotFound.
enum class DisplayEnvResult { NotFound, Unchanged, Changed };
DisplayEnvResult UpdateDisplayEnv(const DisplaySearch& search, DisplayEnvStore& store = ProcessDisplayEnv());

// The same; true only when DISPLAY or XAUTHORITY changed.
bool SetLinuxDisplayEnv(const DisplaySearch& search, DisplayEnvStore& store = ProcessDisplayEnv());

// The same with the default process list, socket folder and limits.
std::expected<DisplayEnv, std::string> GetDisplayEnv(int verbosity, const std::string& probe_path);
DisplayEnvResult UpdateDisplayEnv(int verbosity, const std::string& probe_path);
bool SetLinuxDisplayEnv(int verbosity, const std::string& probe_path);

}  // namespace rc::commonutils::display
