// Every gateway, viewer and UI-pipe line parser on arbitrary text.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remotecontrol/protocol/parsers.hpp"

#include "fuzz/fuzz_check.hpp"

namespace {

// A text result is a piece of the input or one of the fixed words the parsers name: parsers
// cut fields, they never make text up.
bool Within(std::string_view text, const std::string& part) {
  static constexpr std::string_view kWords[] = {"exit", "start", "Restart", "PowerOff", "Logout", "Service", "Lock",
                                                "NO_SUPPORT", "TURN_TO VIEWER", "REJECTED", "REQUEST", "RoleChange"};
  return text.find(part) != std::string_view::npos || std::ranges::find(kWords, part) != std::end(kWords);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const rc::protocol::ProtocolCommonParser common;
  const rc::protocol::ProtocolParser parser;

  common.ParseGatewayEcho(text);
  common.ParseImageAck(text);
  auto key = common.ParseKeyboard(text);
  FUZZ_CHECK(!key.ok || text.starts_with("K"));
  auto mouse = common.ParseMouse(text);
  FUZZ_CHECK(!mouse.ok || text.starts_with("M"));
  FUZZ_CHECK(!mouse.ok || (static_cast<int>(mouse.command.Button) >= 0 && static_cast<int>(mouse.command.Button) <= 3));
  common.ParseRefresh(text);
  common.ParseShareMonitor(text);
  common.ParseViewerRes(text);
  common.ParseQS(text);

  for (auto r : {parser.ParseACT(text), parser.ParseATT(text), parser.ParseButtonClick(text),
                 parser.ParseChat(text), parser.ParseClipboard(text), parser.ParseDemo(text),
                 parser.ParseGwSwitch(text), parser.ParseImageQuality(text),
                 parser.ParsePipeDialogResponse(text), parser.ParsePipeMonitor(text),
                 parser.ParsePower(text), parser.ParseQuickLaunch(text), parser.ParseService(text),
                 parser.ParseZipFolder(text), parser.ParserChat(text)}) {
    FUZZ_CHECK(!r.ok || (Within(text, r.first) && Within(text, r.second)));
  }
  // Its two names come decoded from JSON, so they need not be pieces of the line.
  parser.ParseUserConsent(text);
  parser.ParseAltTab(text);
  parser.ParseAppServer(text);
  parser.ParseBlockInput(text);
  parser.ParseCtrlAltDelete(text);
  parser.ParseLiveMonitor(text);
  parser.ParseLiveStatus(text);
  parser.ParseMonitorNotify(text);
  parser.ParsePing(text);
  parser.ParseThumbnail(text);
  parser.ParseTimeoutSessionConfirmation(text);
  parser.ParseVksDownloadURL(text);
  parser.ParseVideoCAll(text);
  parser.ParserCmd(text);
  return 0;
}
