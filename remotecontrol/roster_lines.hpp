#pragma once
// The UI lines that tell the desktop UI who takes part, built from the gateway's technician
// records. Names and ids come from outside: no control character of theirs reaches the pipe, so
// none can end a line or start one of its own.

#include <string>
#include <string_view>

#include "remotecontrol/protocol/encoder.hpp"

namespace rc::agent {

// "participantsAdd" or "participantsDelete", the URL-encoded name (empty when it cannot be
// encoded) and the client id as it came.
std::string ParticipantLine(const protocol::RemoteEncoder& encoder, std::string_view verb, std::string_view name,
                            std::string_view clientId);

// The swap prompt that names the one technician, with the name as it came.
std::string SwapPromptLine(const protocol::RemoteEncoder& encoder, std::string_view name);

// The URL-encoded name as a UI field; empty when it cannot be encoded.
std::string EncodedName(std::string_view name);

}  // namespace rc::agent
