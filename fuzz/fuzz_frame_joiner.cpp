// The frame joiner fed a sequence of text and binary messages, as a viewer and the gateway may
// send them in any order. Between arbitrary messages the input places well-formed frames, which
// must come out joined byte for byte whatever came before; nothing may come out that did not
// arrive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "remotecontrol/frame_joiner.hpp"

#include "fuzz/fuzz_check.hpp"

namespace {

using rc::agent::FrameJoiner;
using rc::conn::Message;
using rc::conn::MessageType;

// Reads a length-prefixed piece of the input.
std::string_view Take(std::string_view& in) {
  if (in.empty()) return {};
  const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(in.front()), in.size() - 1);
  const std::string_view piece = in.substr(1, n);
  in.remove_prefix(1 + n);
  return piece;
}

struct Totals {
  std::size_t in = 0;
  std::size_t out = 0;
  std::size_t messages = 0;
};

void Account(const std::vector<Message>& out, Totals& totals) {
  for (const Message& m : out) {
    totals.out += m.message.size();
    // Text outside a joined frame is one line: the joiner splits on line ends.
    if (m.messageType == MessageType::Text && !m.message.starts_with("QB")) {
      FUZZ_CHECK(m.message.find('\n') == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  FrameJoiner joiner;
  Totals totals;
  while (!in.empty()) {
    const unsigned op = static_cast<unsigned char>(in.front()) % 3;
    in.remove_prefix(1);
    const std::string_view piece = Take(in);
    if (op == 0) {
      totals.in += piece.size();
      ++totals.messages;
      Account(joiner.OnText(piece), totals);
    } else if (op == 1) {
      totals.in += piece.size();
      ++totals.messages;
      const auto out = joiner.OnBinary(piece);
      Account(out, totals);
    } else {
      // A well-formed frame: header, payload of the announced length, trailer.
      const std::string header = "QB " + std::to_string(piece.size()) + " 7 TXT";
      const std::string trailer = "QB END 7";
      totals.in += 6 + header.size() + piece.size() + trailer.size();
      totals.messages += 4;
      // Other traffic ends whatever frame was left unfinished before.
      Account(joiner.OnText("PINGGW"), totals);
      Account(joiner.OnText(header), totals);
      const auto middle = joiner.OnBinary(piece);
      FUZZ_CHECK(middle.empty());
      Account(middle, totals);
      const auto out = joiner.OnText(trailer);
      Account(out, totals);
      FUZZ_CHECK(!out.empty());
      const Message want{header + "\n" + std::string(piece) + "\n" + trailer, MessageType::Text};
      FUZZ_CHECK(out.back() == want);
    }
    // Joining adds at most one line end per message received (after a header, after a payload).
    FUZZ_CHECK(totals.out <= totals.in + totals.messages);
  }
  return 0;
}
