// The gateway's granting and refusing replies to the init message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remotecontrol/protocol/handshake.hpp"

#include "fuzz/fuzz_check.hpp"

// A granted reply holds either no notifications or exactly kNotificationSlots; any other count
// aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto granted = rc::protocol::ParseHandshakeSuccessReply(text);
  if (granted.ok) {
    const auto n = granted.notifications.size();
    if (n != 0 && n != rc::protocol::kNotificationSlots) std::abort();
    // The app settings may never be longer than the reply text itself.
    if (granted.app_settings.size() > text.size()) std::abort();
  }
  auto refused = rc::protocol::ParseDiffConReply(text);
  // A refusal counts only when the text starts with DISCONNECTED.
  if (refused.ok && !text.starts_with("DISCONNECTED")) std::abort();
  return 0;
}
