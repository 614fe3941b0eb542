#pragma once
// Plain text forms of log values: texts unchanged (control characters escaped so that no value
// can start a line of its own), numbers in decimal, flags as true/false, lists in square brackets,
// tables as map[key:value ...], absent values as <nil>.
//
// A type gains a text form through an ADL-visible `std::string log_text(const T&)`.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace rc::logger {

// Appends `text` with CR, LF and other control characters written as escapes.
void AppendEscaped(std::string& out, std::string_view text);
void AppendFloat(std::string& out, double value);

template <class T>
concept HasLogText = requires(const T& v) {
  { log_text(v) } -> std::convertible_to<std::string>;
};

template <class T>
void AppendValue(std::string& out, const T& value);

namespace detail {

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && std::ranges::range<T>;

template <class T>
concept ListLike = std::ranges::range<T> && !TextLike<T> && !MapLike<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <class T>
void AppendValue(std::string& out, const T& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (HasLogText<D>) {
    AppendEscaped(out, log_text(value));
  } else if constexpr (std::is_same_v<D, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    AppendEscaped(out, std::string_view(&value, 1));
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_integral_v<D>) {
    out += std::to_string(value);
  } else if constexpr (std::is_enum_v<D>) {
    out += std::to_string(static_cast<std::underlying_type_t<D>>(value));
  } else if constexpr (std::is_floating_point_v<D>) {
    AppendFloat(out, static_cast<double>(value));
  } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
    AppendEscaped(out, value.string());
  } else if constexpr (detail::TextLike<D>) {
    AppendEscaped(out, std::string_view(value));
  } else if constexpr (std::is_same_v<D, std::error_code>) {
    AppendEscaped(out, value.message());
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    AppendEscaped(out, value.what());
  } else if constexpr (detail::IsOptional<D>::value) {
    if (value) {
      AppendValue(out, *value);
    } else {
      out += "<nil>";
    }
  } else if constexpr (detail::MapLike<D>) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [k, v] : value) {
      std::string ks, vs;
      AppendValue(ks, k);
      AppendValue(vs, v);
      entries.emplace_back(std::move(ks), std::move(vs));
    }
    if constexpr (!std::is_same_v<D, std::map<typename D::key_type, typename D::mapped_type>>) {
      std::sort(entries.begin(), entries.end());
    }
    out += "map[";
    bool first = true;
    for (auto& [k, v] : entries) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += v;
    }
    out += ']';
  } else if constexpr (detail::ListLike<D>) {
    out += '[';
    bool first = true;
    for (const auto& e : value) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e);
    }
    out += ']';
  } else {
    static_assert(sizeof(D) == 0, "no log text form for this type; add log_text()");
  }
}

// "[" the values separated by single blanks "]".
template <class... Values>
std::string FormatValues(const Values&... values) {
  std::string out = "[";
  bool first = true;
  ((out += first ? "" : " ", first = false, AppendValue(out, values)), ...);
  out += ']';
  return out;
}

}  // namespace rc::logger
