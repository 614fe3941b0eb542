#pragma once
// The gateway's line about one participant of the session ("QS" and its JSON), as tests send it.

#include <string>

namespace rc::testing {

// Fields in the gateway's order; "c_tech" only when `tech` is given. Names go in as they are
// written (already escaped for JSON where a test wants escapes).
inline std::string Qs(const std::string& id, const std::string& role, const std::string& state,
                      const std::string& name = "Tech One", const std::string& tech = "") {
  std::string line = R"(QS {"c_id":")" + id + R"(","c_name":")" + name + R"(","c_role":")" + role +
                     R"(","state":")" + state + '"';
  if (!tech.empty()) line += R"(,"c_tech":")" + tech + '"';
  return line + "}";
}

}  // namespace rc::testing
