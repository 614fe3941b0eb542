/*
 * Parses JSON text without exceptions; malformed input yields a discarded value instead of
 * throwing.
 */
#include "remotecontrol/protocol/json_text.hpp"

namespace rc::protocol::json {

nlohmann::json Parse(std::string_view text) {
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace rc::protocol::json
