// The field splitter and the 32-bit number readers against plain reference versions.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "remotecontrol/protocol/fields.hpp"

#include "fuzz/fuzz_check.hpp"

namespace {

// Every single space ends a field, so "a  b" gives "a", "", "b". Empty text gives one empty field,
// which keeps ref.back() valid below.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == ' ') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Decimal with an optional sign, the whole text, within 32 bits.
bool ReferenceInt32(const std::string& s, std::int32_t& out) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  // Leading zeros are allowed in any number.
  std::size_t first = s.find_first_not_of('0', i);
  if (first == std::string::npos) {
    out = 0;
    return true;
  }
  // More than 12 significant digits is far beyond 32 bits, so such text is rejected before strtoll
  // is called.
  if (s.size() - first > 12) return false;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = rc::protocol::fields;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ref = Split(text);
  if (f::Count(text) != ref.size()) std::abort();
  // The loop runs one index past the last field, so that At is also checked to return nothing
  // beyond the end.
  for (std::size_t i = 0; i <= ref.size(); ++i) {
    auto got = f::At(text, i);
    if (i == ref.size()) {
      if (got) std::abort();
      continue;
    }
    if (!got || *got != ref[i]) std::abort();
    std::int32_t want = 0;
    bool ok = ReferenceInt32(ref[i], want);
    auto n = f::Int32(*got);
    if (ok != n.has_value() || (ok && *n != want)) std::abort();
    // The result is not compared; calling it on every field lets the fuzzer catch any crash or
    // sanitizer fault inside it.
    f::Int32Prefixed(*got);
  }
  // Split always yields at least one field, so Last is compared even for empty text.
  if (f::Last(text) != ref.back()) std::abort();
  auto second_last = f::SecondLast(text);
  if ((ref.size() >= 2) != second_last.has_value()) std::abort();
  if (second_last && *second_last != ref[ref.size() - 2]) std::abort();
  return 0;
}
