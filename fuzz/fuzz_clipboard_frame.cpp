// A viewer's clipboard frame: any bytes may arrive. The text taken must lie inside the message
// and within the limit, and the agent's own frame around any text, joined as the reader joins
// a viewer's frame, must give that text back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remotecontrol/pkg/clipboard/clipboard_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rc::clipboard;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  if (const auto frame = ParseViewerFrame(message); frame && frame->fits) {
    const char* begin = frame->text.data();
    if (frame->text.size() > kMaxClipboardBytes) __builtin_trap();
    if (!frame->text.empty() && (begin < message.data() || begin + frame->text.size() > message.data() + size)) {
      __builtin_trap();
    }
  }
  const std::string sent = encodeClipboardData(message);
  const std::string joined = sent.substr(0, sent.find('\n') + 1) + std::string(message) + "\nQB END 11111 1";
  const auto back = ParseViewerFrame(joined);
  if (size <= kMaxClipboardBytes && (!back || !back->fits || back->text != message)) __builtin_trap();
  return 0;
}
