#pragma once
// The text of the last system error, as every log line and error value of the agent gives it.

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace rc::commonutils::files {

// "what: reason" for the current errno; the reason alone when `what` is empty.
inline std::string ErrnoText(std::string_view what = {}) {
  const std::string reason = std::strerror(errno);
  if (what.empty()) return reason;
  return std::string(what) + ": " + reason;
}

}  // namespace rc::commonutils::files
