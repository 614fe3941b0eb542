#pragma once
// Short runs of system commands and probes under a time limit.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/commonutils/process/command_runner.hpp"

namespace rc::commonutils::process {

inline constexpr const char* kCommandFailedFallback = "x86_64";

// Bytes of a timed run's standard output that are kept; the rest is read and dropped.
inline constexpr std::size_t kTimedRunOutputBytes = 64 * 1024;

// Runs `program` with `arguments` for at most `limit`; a limit of zero or less has passed at once
// (it never means "no limit"). The status is the exit status, -1 when the program could not be
// started or did not exit normally, RunResult::kTimedOut when the limit passed first (the program
// and its process group are then killed and reaped). A stop of `stop` ends the run early.
RunResult TimedRun(const std::string& program, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds limit, std::stop_token stop = {});

// The command's output with one final line feed removed; `onFailure` when it cannot be started or
// exits non-zero; "" when one second passes first.
std::string RunWithTimeout(const std::string& command, const std::vector<std::string>& arguments,
                           const std::string& onFailure = kCommandFailedFallback);

}  // namespace rc::commonutils::process
