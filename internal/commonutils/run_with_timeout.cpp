/*
 * Runs a short system query through RunProcess with a one-second limit and a max_output of 64 *
 * 1024, then reduces the result to a string: empty on timeout, the fallback after a log line on a
 * non-zero status, else the output.
 */
#include "internal/commonutils/run_with_timeout.hpp"

#include "internal/commonutils/command_runner.hpp"
#include "internal/logger/logger.hpp"

namespace rc::commonutils {

std::string RunWithTimeout(const std::string& command, const std::vector<std::string>& arguments,
                           const std::string& onFailure) {
  std::vector<std::string> argv{command};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  RunOptions options;
  options.timeout = std::chrono::seconds(1);
  options.max_output = 64 * 1024;
  RunResult r = RunProcess(argv, options);
  if (r.timed_out) return "";
  if (r.status != 0) {
    logger::Println("CommonUtils::runCommand::", std::string(" error running command "), command, r.error);
    return onFailure;
  }
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

}  // namespace rc::commonutils
