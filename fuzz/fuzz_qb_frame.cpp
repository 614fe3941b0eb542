// A viewer's framed payload as the reader receives it: header and trailer lines around one
// binary message, each cut from the input. Whatever the header announces, the joined message
// holds the header, the payload and the trailer as they arrived, or the pieces pass on their
// own; the joiner never invents bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remotecontrol/frame_joiner.hpp"

#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // "<header>\0<payload>\0<trailer>": the header and trailer are single lines.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto a = text.find('\0');
  const auto b = a == std::string_view::npos ? a : text.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  const std::string_view header = text.substr(0, a);
  const std::string_view payload = text.substr(a + 1, b - a - 1);
  const std::string_view trailer = text.substr(b + 1);
  if (header.find_first_of("\r\n") != std::string_view::npos || trailer.find_first_of("\r\n") != std::string_view::npos ||
      header.find_first_of(" \t\v\f") == 0 || trailer.find_first_of(" \t\v\f") == 0 || header.empty() ||
      trailer.empty() || std::string_view(" \t\v\f").find(header.back()) != std::string_view::npos ||
      std::string_view(" \t\v\f").find(trailer.back()) != std::string_view::npos) {
    return 0;
  }

  rc::agent::FrameJoiner joiner;
  auto first = joiner.OnText(header);
  auto second = joiner.OnBinary(payload);
  auto third = joiner.OnText(trailer);
  std::string all;
  for (const auto* out : {&first, &second, &third}) {
    for (const auto& m : *out) all += m.message;
  }
  if (second.empty()) {
    // The header was taken as a frame's start: what comes out is at most the whole frame joined.
    const std::string joined = std::string(header) + "\n" + std::string(payload) + "\n" + std::string(trailer);
    FUZZ_CHECK(first.empty());
    if (trailer.starts_with("QB") && trailer.size() >= 2) {
      // The payload is kept only when it fits what the header announced.
      FUZZ_CHECK(third.size() == 1);
      const std::string& got = third[0].message;
      FUZZ_CHECK(got == joined || got == std::string(header) + "\n" + std::string(trailer));
    } else {
      FUZZ_CHECK(all.size() <= joined.size());
    }
  } else {
    // Not a frame: every piece passes unchanged.
    FUZZ_CHECK(second.size() == 1 && second[0].message == payload &&
          second[0].messageType == rc::conn::MessageType::Binary);
    FUZZ_CHECK(first.size() == 1 && first[0].message == header);
    // Nothing is held after them: the trailer is taken as by a fresh joiner.
    FUZZ_CHECK(third == rc::agent::FrameJoiner().OnText(trailer));
  }
  return 0;
}
