/*
 * Builds the argument vector for RunProcess and turns its result into what callers use: TimedRun
 * passes the limit, output cap and stop token through, and RunWithTimeout runs for one second and
 * maps a timeout, a failure and normal output to three different strings.
 */
#include "internal/commonutils/process/run_with_timeout.hpp"

#include <algorithm>

#include "internal/logger/logger.hpp"

namespace rc::commonutils::process {

RunResult TimedRun(const std::string& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds limit, std::stop_token stop) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  RunOptions options;
  // RunProcess reads zero as no limit at all.
  options.timeout = std::max(limit, std::chrono::milliseconds(1));
  options.max_output = kTimedRunOutputBytes;
  options.stop = std::move(stop);
  return RunProcess(argv, options);
}

std::string RunWithTimeout(const std::string& command, const std::vector<std::string>& arguments,
                           const std::string& onFailure) {
  RunResult r = TimedRun(command, arguments, std::chrono::seconds(1));
  if (r.timed_out) return "";
  if (r.status != 0) {
    logger::Println("CommonUtils::runCommand::", std::string(" error running command "), command, r.error);
    return onFailure;
  }
  // Only one line feed goes: output "a\n\n" comes back as "a\n".
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

}  // namespace rc::commonutils::process
