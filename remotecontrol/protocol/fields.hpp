#pragma once
// Taking incoming lines apart without allocating: fields are the pieces between single blanks
// (two blanks in a row give an empty field), numbers must fit a signed 32-bit integer unless
// they count bytes.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace rc::protocol::fields {

inline bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

inline bool HasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline std::size_t Count(std::string_view text) {
  std::size_t n = 1;
  for (char c : text) n += c == ' ';
  return n;
}

// Field `index` counted from 0, or nothing when the text has fewer fields.
inline std::optional<std::string_view> At(std::string_view text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) return std::nullopt;
    start = blank + 1;
  }
  std::size_t end = text.find(' ', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Every field, split at single blanks (two blanks in a row give an empty field).
inline std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

// Fields `index` onwards joined by single blanks: the text after the index-th blank.
inline std::string_view From(std::string_view text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) return {};
    start = blank + 1;
  }
  return text.substr(start);
}

inline std::string_view Last(std::string_view text) {
  std::size_t blank = text.rfind(' ');
  return blank == std::string_view::npos ? text : text.substr(blank + 1);
}

// The field before the last one; nothing when the text has a single field.
inline std::optional<std::string_view> SecondLast(std::string_view text) {
  std::size_t last = text.rfind(' ');
  if (last == std::string_view::npos) return std::nullopt;
  return Last(text.substr(0, last));
}

// First line: the text up to its first "\n".
inline std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

namespace detail {
inline bool Digits(std::string_view s, unsigned base, std::int64_t limit, std::int64_t& out) {
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    v = v * base + d;
    if (v > limit) return false;
  }
  out = v;
  return true;
}

inline std::optional<std::int32_t> Signed(std::string_view s, bool prefixes) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (prefixes && s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t v = 0;
  if (!Digits(s, base, limit, v)) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -v : v);
}
}  // namespace detail

// Decimal with an optional sign; must fit 32 bits.
inline std::optional<std::int32_t> Int32(std::string_view s) { return detail::Signed(s, false); }

// Decimal, or with a base prefix: 0x hexadecimal, 0o or a leading 0 octal, 0b binary.
inline std::optional<std::int32_t> Int32Prefixed(std::string_view s) {
  return detail::Signed(s, true);
}

// Decimal with an optional sign; must fit 64 bits. For byte counts and sizes.
inline std::optional<std::int64_t> Int64(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes a minus sign but not a plus sign, and never both.
  if (digits.empty() || (digits.starts_with('-') && s.starts_with('+'))) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

inline std::optional<std::int32_t> Int32At(std::string_view text, std::size_t index) {
  auto f = At(text, index);
  if (!f) return std::nullopt;
  return Int32(*f);
}

// Removes every byte that occurs in `set` from both ends.
inline std::string_view TrimSet(std::string_view s, std::string_view set) {
  std::size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

inline std::string_view TrimSpace(std::string_view s) { return TrimSet(s, " \t\n\v\f\r"); }

}  // namespace rc::protocol::fields
