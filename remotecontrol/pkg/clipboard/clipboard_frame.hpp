#pragma once
// The clipboard frame on the wire: the one the agent sends, and the reading of a viewer's.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rc::clipboard {

// The largest text a viewer's frame may declare: the largest message the reader takes from the
// gateway, so a declared length never asks for more than a message can hold.
inline constexpr std::size_t kMaxClipboardBytes = std::size_t{32} << 20;

// The clipboard frame the agent sends for `text`.
std::string encodeClipboardData(std::string_view text);

// The text of a viewer's clipboard frame (header "QB <length> CL TXT ...", "\n", the text, and
// the trailer line), taken by the length the header declares. Nothing when the message is not
// such a frame; `fits` false when it is one whose declared length is missing, not a number,
// negative, above the limit or beyond the payload that arrived.
struct ViewerFrame {
  bool fits = false;
  std::string_view text;
};
std::optional<ViewerFrame> ParseViewerFrame(std::string_view message);

}  // namespace rc::clipboard
