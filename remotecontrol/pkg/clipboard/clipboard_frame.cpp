#include "remotecontrol/pkg/clipboard/clipboard_frame.hpp"

#include <fmt/format.h>

#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/protocol/frames.hpp"

namespace rc::clipboard {

namespace fields = protocol::fields;

namespace {
// Every clipboard frame carries this identifier.
constexpr std::string_view kFrameId = "11111";
}  // namespace

std::string encodeClipboardData(std::string_view text) {
  const std::size_t n = text.size();  // bytes, not characters
  std::string frame = fmt::format("QB {} CL TXT {} 1 1 0 {} 1\n", n, kFrameId, n);
  frame.reserve(frame.size() + n + 16);
  frame.append(text);
  frame.append("QB END ").append(kFrameId).append(" 1\n");
  return frame;
}

std::optional<ViewerFrame> ParseViewerFrame(std::string_view message) {
  // Recognised by its header only: text elsewhere in a message (a file part, a chat) that
  // happens to hold "CL TXT" does not make it a clipboard frame.
  if (!fields::HasPrefix(message, "QB ")) return std::nullopt;
  std::string_view header = fields::FirstLine(message);
  if (header.ends_with('\r')) header.remove_suffix(1);
  if (fields::At(header, 0) != "QB" || fields::At(header, 2) != "CL" || fields::At(header, 3) != "TXT") {
    return std::nullopt;
  }
  ViewerFrame frame;
  const auto length = protocol::QbAnnouncedLength(header);
  if (!length || *length < 0 || static_cast<std::uint64_t>(*length) > kMaxClipboardBytes) return frame;
  // The text is taken from the payload alone: when the reader dropped a payload longer than
  // announced, the trailer that follows the header is no text.
  const auto text = protocol::QbPayload(message);
  if (!text) return frame;
  frame.fits = true;
  frame.text = *text;
  return frame;
}

}  // namespace rc::clipboard
