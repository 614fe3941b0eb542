#pragma once
// Short queries of system commands: one second at most, the output without its final line feed.

#include <string>
#include <vector>

namespace rc::commonutils {

inline constexpr const char* kCommandFailedFallback = "x86_64";

// The command's output with one final line feed removed; `onFailure` when it cannot be started or
// exits non-zero; "" when the second passes first (the command is then killed and reaped).
std::string RunWithTimeout(const std::string& command, const std::vector<std::string>& arguments,
                           const std::string& onFailure = kCommandFailedFallback);

}  // namespace rc::commonutils
