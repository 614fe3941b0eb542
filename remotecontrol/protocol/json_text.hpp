#pragma once
// Compact JSON text in the form the gateway expects: no blanks, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026, invalid UTF-8 replaced by U+FFFD, whole numbers without a fraction.
// Objects keep the order of the value they come from: nlohmann::json sorts keys in ascending
// byte order, nlohmann::ordered_json keeps insertion (field) order.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rc::protocol::json {

void AppendString(std::string& out, std::string_view text);
void AppendNumber(std::string& out, double value);

template <class Json>
void Append(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendNumber(out, value.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendString(out, value.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ',';
        first = false;
        Append(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        Append(out, it.value());
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
  }
}

template <class Json>
std::string Marshal(const Json& value) {
  std::string out;
  Append(out, value);
  return out;
}

// Parses `text` as one JSON value; nothing (a discarded value) when it does not parse.
nlohmann::json Parse(std::string_view text);

}  // namespace rc::protocol::json
