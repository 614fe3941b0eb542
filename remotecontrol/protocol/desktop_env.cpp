/*
 * Asks the X server named by the caller for its window manager's name by running an xprop pipeline
 * in a shell, then turns the captured output into a gateway line through DesktopEnvLine.
 */
#include "remotecontrol/protocol/desktop_env.hpp"

#include <cstdio>

#include "internal/commonutils/process/command_runner.hpp"

namespace rc::protocol {

std::expected<std::string, std::string> GetDesktopEnv(const std::string& display,
                                                      const std::string& xauthority,
                                                      std::stop_token stop,
                                                      const std::string& shell) {
  commonutils::process::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  options.merge_stderr = true;
  options.stop = stop;
  options.env = {"DISPLAY=" + display, "XAUTHORITY=" + xauthority};
  auto result = commonutils::process::RunProcess(
      {shell, "-c",
       "xprop -id $(xprop -root -notype | awk '$1==\"_NET_SUPPORTING_WM_CHECK:\"{print $5}') "
       "| grep _NET_WM_NAME"},
      options);
  std::string error;
  // The pipeline's exit status is grep's, so finding no _NET_WM_NAME also lands here and is
  // printed.
  if (result.status != 0) {
    error = result.error.empty() ? "desktop command failed" : result.error;
    std::fputs((error + "\n").c_str(), stdout);
  }
  auto line = DesktopEnvLine(result.output);
  // Success needs both a zero status and an '=' in the output; after a failed command, its error
  // wins even when the output parsed.
  if (!line) return std::unexpected(error.empty() ? line.error() : error);
  if (!error.empty()) return std::unexpected(error);
  return line;
}

}  // namespace rc::protocol
