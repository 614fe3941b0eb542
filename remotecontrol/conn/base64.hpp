#pragma once
// Standard base64 (RFC 4648, padded alphabet): a proxy's Basic credentials and the texts the
// service sends encoded.

#include <optional>
#include <string>
#include <string_view>

namespace rc::conn {

std::string Base64Encode(std::string_view data);
// Nothing when the text is not valid padded base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace rc::conn
