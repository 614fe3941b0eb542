#pragma once
// JSON text for the wire: the project's compact writer (keys in the container's order, "<", ">"
// and "&" escaped, whole numbers without a fraction) and a parse that never throws.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "internal/JsonHelper/json_writer.hpp"

namespace rc::protocol::json {

using jsonhelper::AppendNumber;
using jsonhelper::AppendString;

template <class Json>
void Append(std::string& out, const Json& value) {
  jsonhelper::AppendJson(out, value);
}

template <class Json>
std::string Marshal(const Json& value) {
  return jsonhelper::WriteCompact(value);
}

// Parses `text` as one JSON value; nothing (a discarded value) when it does not parse.
nlohmann::json Parse(std::string_view text);

}  // namespace rc::protocol::json
