#pragma once
// The guard around operations that act on outside input: an exception thrown by checked code
// (.at(), JSON access, number parsing) becomes a log line and the neutral result.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/logger/logger.hpp"

namespace rc::commonutils::process {

namespace detail {
inline void LogFault(std::string_view text, std::string_view fault) {
  logger::Println("", std::string(text), std::string(fault));
}
}  // namespace detail

// Runs `fn`; on an exception logs `text` and the fault (no tag) and returns a default value.
template <class F>
std::invoke_result_t<F> RecoverWithLog(std::string_view text, F&& fn) {
  using R = std::invoke_result_t<F>;
  try {
    return std::forward<F>(fn)();
  } catch (const std::exception& e) {
    detail::LogFault(text, e.what());
  } catch (...) {
    detail::LogFault(text, "unknown fault");
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace rc::commonutils::process
