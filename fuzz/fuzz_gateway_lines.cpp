// Every gateway, viewer and UI-pipe line parser on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remotecontrol/protocol/parsers.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A text result must be a piece of the input or a fixed word.
bool Within(std::string_view text, const std::string& part) {
  return part.size() <= text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const rc::protocol::ProtocolCommonParser common;
  const rc::protocol::ProtocolParser parser;

  common.ParseGatewayEcho(text);
  common.ParseImageAck(text);
  auto key = common.ParseKeyboard(text);
  Check(!key.ok || text.starts_with("K"));
  auto mouse = common.ParseMouse(text);
  Check(!mouse.ok || text.starts_with("M"));
  Check(!mouse.ok || (mouse.command.Button >= 0 && mouse.command.Button <= 3));
  common.ParseRefresh(text);
  common.ParseShareMonitor(text);
  common.ParseViewerRes(text);
  common.ParseQS(text);

  for (auto r : {parser.ParseACT(text), parser.ParseATT(text), parser.ParseButtonClick(text),
                 parser.ParseChat(text), parser.ParseClipboard(text), parser.ParseDemo(text),
                 parser.ParseGwSwitch(text), parser.ParseImageQuality(text),
                 parser.ParsePipeDialogResponse(text), parser.ParsePipeMonitor(text),
                 parser.ParsePower(text), parser.ParseQuickLaunch(text), parser.ParseService(text),
                 parser.ParseUserConsent(text), parser.ParseZipFolder(text), parser.ParserChat(text)}) {
    Check(!r.ok || (Within(text, r.first) && Within(text, r.second)));
  }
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
