/*
 * Small system helpers: a stat-based existence check, a pipe write limited to one second, the
 * parent-death signal, and percent-decoding of text. The member functions delegate to the free
 * functions, except WritePipe, which first checks IsTandorAgent.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/commonutils/commonutilities.hpp"
#include "internal/commonutils/process/pipe_writer.hpp"

namespace rc::commonutils {

using process::WritePipeWithTimeout;

// Only ENOENT means absent. Any other stat failure reports true with error text, so callers must
// check the text as well as the flag.
std::pair<bool, std::string> IsFileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {true, ""};
  if (errno == ENOENT) return {false, ""};
  return {true, "stat " + path + ": " + std::strerror(errno)};
}

std::pair<bool, std::string> Commonutilities::IsFileExists(const std::string& path) const {
  return commonutils::IsFileExists(path);
}

bool Commonutilities::WritePipe(const std::string& message, const std::string& pipePath) const {
  // Returns false without any attempt when IsTandorAgent is unset.
  if (!IsTandorAgent) return false;
  return WritePipeWithTimeout(message, pipePath, std::chrono::seconds(1));
}

std::string Commonutilities::SetParentDeathSignal() const {
  // Asks the kernel to send this process SIGHUP when its parent terminates.
  if (::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) return std::string("prctl: ") + std::strerror(errno);
  return "";
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::expected<std::string, std::string> PathUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two hex digits after '%'. For "abc%", substr clamps, so the error shows just
    // "%".
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
      std::string bad(text.substr(i, 3));
      return std::unexpected("invalid URL escape \"" + bad + "\"");
    }
    // "%4A" gives 4*16+10 = 74, which is 'J'. '+' is never turned into a space.
    out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

std::expected<std::string, std::string> Commonutilities::DecodeURL(std::string_view text) const {
  return PathUnescape(text);
}

}  // namespace rc::commonutils
