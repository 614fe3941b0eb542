#include "remotecontrol/roster_lines.hpp"

#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

std::string WithoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) out += c;
  }
  return out;
}

std::string EncodedName(std::string_view name) {
  auto encoded = utils::UrlEncoded(name);
  // The encoder refuses control characters; what it gives back never holds one.
  return encoded ? WithoutControls(*encoded) : std::string();
}

std::string ParticipantLine(const protocol::RemoteEncoder& encoder, std::string_view verb, std::string_view name,
                            std::string_view clientId) {
  return encoder.PipeSessionStatus(std::string(verb) + " " + EncodedName(name) + " " + WithoutControls(clientId));
}

std::string SwapPromptLine(const protocol::RemoteEncoder& encoder, std::string_view name) {
  return encoder.PipeDialogPrompt("initswap " + WithoutControls(name));
}

}  // namespace rc::agent
