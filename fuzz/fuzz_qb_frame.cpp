// Incoming QB frames in their joined form: header, payload by its announced length, trailer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remotecontrol/protocol/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rc::protocol::IsQbHeader(text);
  auto payload = rc::protocol::QbPayload(text);
  if (payload) {
    // The payload is a view into the input, after the header line.
    if (payload->data() < text.data() ||
        payload->data() + payload->size() > text.data() + text.size()) {
      std::abort();
    }
  }
  return 0;
}
