// A proxy's reply to CONNECT, as read up to its first blank line. Only a 200 status opens the
// tunnel, nothing may follow the reply, and a refusal is one log line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remotecontrol/conn/proxy.hpp"

#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  // As the reader hands it over: up to the first blank line, or everything when there is none.
  const auto end = received.find("\r\n\r\n");
  const std::size_t header_bytes = end == std::string_view::npos ? size : end + 4;
  auto opened = rc::conn::CheckConnectReply(received, header_bytes);
  if (opened) {
    FUZZ_CHECK(header_bytes == size);
    FUZZ_CHECK(received.starts_with("HTTP/1.") && received.substr(9, 3) == "200");
    FUZZ_CHECK(received.find("\r\n") >= 12);
  } else {
    FUZZ_CHECK(opened.error().find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(opened.error().size() <= 128);
  }
  return 0;
}
