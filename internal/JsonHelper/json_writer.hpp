#pragma once
// Compact JSON text in the form the service's peers expect: no blanks between tokens, "<", ">"
// and "&" (and U+2028, U+2029) escaped as \u003c, \u003e, \u0026, invalid UTF-8 replaced by
// \ufffd, whole numbers below 1e21 without fraction or exponent. Object keys keep the container's
// order: ascending byte order for nlohmann::json, insertion order for nlohmann::ordered_json.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace rc::jsonhelper {

void AppendString(std::string& out, std::string_view text);
void AppendNumber(std::string& out, double value);

template <class Json>
void AppendJson(std::string& out, const Json& value) {
  using T = typename Json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      break;
    case T::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      break;
    case T::number_float:
      AppendNumber(out, value.template get<double>());
      break;
    case T::string:
      AppendString(out, value.template get_ref<const std::string&>());
      break;
    case T::binary:
      out += "null";
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, e);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        AppendJson(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

template <class Json>
std::string WriteCompact(const Json& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

}  // namespace rc::jsonhelper
