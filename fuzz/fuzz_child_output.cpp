// What the agent reads from the programs it runs: the process listing that names the X servers
// and their authority files, and the xprop output that names the window manager.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/commonutils/display/process_list.hpp"
#include "remotecontrol/protocol/encoder.hpp"

#include "fuzz/fuzz_check.hpp"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Process listing: kept lines are X server lines of the input; what the table names are whole
  // words of those lines, without blanks, and only for accepted processes.
  const std::string kept = rc::commonutils::display::KeepXServerLines(text);
  FUZZ_CHECK(kept.size() <= size + 1);
  for (std::size_t at = 0; at < kept.size();) {
    const auto nl = kept.find('\n', at);
    FUZZ_CHECK(nl != std::string::npos);
    const std::string_view line(kept.data() + at, nl - at);
    FUZZ_CHECK(line.find("-auth") != std::string_view::npos);
    FUZZ_CHECK(text.find(line) != std::string_view::npos);
    at = nl + 1;
  }
  const auto none = rc::commonutils::display::ParseDisplayTable(kept, [](pid_t) { return false; });
  FUZZ_CHECK(none.displays.empty() && none.auth_files.empty());
  const auto table = rc::commonutils::display::ParseDisplayTable(kept, [](pid_t pid) { return pid > 0; });
  for (const auto& file : table.auth_files) {
    FUZZ_CHECK(!file.empty() && kept.find(file) != std::string::npos);
    for (char c : file) FUZZ_CHECK(!Blank(c));
  }
  for (const auto& [display, file] : table.displays) {
    FUZZ_CHECK(display.starts_with(':'));
    for (char c : display) FUZZ_CHECK(!Blank(c));
    FUZZ_CHECK(!table.auth_files.empty() && table.auth_files.front().size() > 0);
    bool listed = false;
    for (const auto& f : table.auth_files) listed = listed || f == file;
    FUZZ_CHECK(listed);
  }

  // xprop: the window manager's name goes to the gateway as one line.
  if (auto line = rc::protocol::DesktopEnvLine(text)) {
    FUZZ_CHECK(line->starts_with("DESK_ENV "));
    const auto nl = line->find('\n');
    FUZZ_CHECK(nl == std::string::npos || nl == line->size() - 1);
    FUZZ_CHECK(line->size() <= size + 9);
  }
  return 0;
}
