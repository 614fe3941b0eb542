/*
 * Builds the UI pipe lines about participants and the swap prompt, removing control characters
 * from names and ids taken from technician records.
 */
#include "remotecontrol/roster_lines.hpp"

#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

// URL-encodes the name; when encoding fails the field is empty, not the raw name.
std::string EncodedName(std::string_view name) {
  auto encoded = utils::UrlEncoded(name);
  // The encoder refuses control characters; what it gives back never holds one.
  return encoded ? utils::WithoutControlChars(*encoded) : std::string();
}

std::string ParticipantLine(const protocol::RemoteEncoder& encoder, std::string_view verb, std::string_view name,
                            std::string_view clientId) {
  // The id is kept as it came, minus control characters.
  return encoder.PipeSessionStatus(std::string(verb) + " " + EncodedName(name) + " " +
                                   utils::WithoutControlChars(clientId));
}

std::string SwapPromptLine(const protocol::RemoteEncoder& encoder, std::string_view name) {
  return encoder.PipeDialogPrompt("initswap " + utils::WithoutControlChars(name));
}

}  // namespace rc::agent
