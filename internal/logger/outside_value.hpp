#pragma once
// Values that come from outside the agent (the gateway, a viewer, the UI pipe, child processes)
// go into the log as a bounded prefix with their length, so one huge line can neither fill
// the rotated files nor keep large buffers alive in the log queue.

#include <cstddef>
#include <string>
#include <string_view>

namespace rc::logger {

inline constexpr std::size_t kOutsideValueLimit = 512;

// The text itself when it is at most `limit` bytes; else its first `limit` bytes followed by
// "...(N bytes)".
inline std::string Outside(std::string_view text, std::size_t limit = kOutsideValueLimit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace rc::logger
