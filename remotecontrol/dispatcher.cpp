// Every received message, in arrival order: the viewer-command chain while the session is
// approved, then the gateway-control chain. The first test that matches decides.

#include <algorithm>
#include <cstdint>

#include "internal/commonutils/process/recover.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/conn/proxy.hpp"
#include "remotecontrol/log_tags.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

namespace {
}  // namespace

// Clipboard and file-transfer frames get the first look, before the type test, so both binary and
// text frames can be claimed by them. Whatever the viewer chain leaves unmatched goes to
// handleUnknown and then still reaches the gateway chain. Without approval, text goes only to the
// gateway chain. RecoverWithLog wraps the whole body, with the message text in its tag.
void RemoteControlAgent::handleString(const Message& message, bool continueWithoutConfirmation) {
  commonutils::process::RecoverWithLog(std::string(kHandleStringTag) + logger::Outside(message.message), [&] {
    if (ClaimClipboardFrame(message)) return;
    if (HandleFileTransferMessage(message)) return;
    // Binary messages that nobody claimed are dropped.
    if (message.messageType != MessageType::Text) return;
    const std::string& text = message.message;
    // Approval is read again for each message, so a change to allowProtocols_ applies from the
    // next message on.
    const bool approved = continueWithoutConfirmation || allowProtocols_.load();
    if (approved) {
      if (RunViewerChain(text)) return;
      handleUnknown(text);
    }
    RunGatewayChain(text);
  });
}

namespace {

// Saturates instead of wrapping. For example, 2147483000 + 1000 = 2147484000 becomes 2147483647,
// and anything below INT32_MIN becomes INT32_MIN.
std::int32_t ClampToInt32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

// Both values are replaced under mu_, the same lock InjectMouse reads them under, so a mouse event
// never pairs a new monitor list with an old main ID.
void RemoteControlAgent::SetMonitors(std::vector<screen::Monitor> monitors, int mainMonitorID) {
  std::lock_guard lock(mu_);
  currentMonitor_ = std::move(monitors);
  mainMonitorID_ = mainMonitorID;
}

// The viewer's position is relative to the monitor it names; the input object takes the
// absolute position on the X screen.
void RemoteControlAgent::InjectMouse(const protocol::MouseResult& mouse) {
  // Events are dropped here once viewer input is stopped, before any lock is taken.
  if (viewerInputStopped_.load()) return;
  std::shared_ptr<input::Input> input;
  int k = 0;
  screen::Point corner;
  {
    std::lock_guard lock(mu_);
    input = xinput_;
    if (!input || currentMonitor_.empty()) return;
    const int count = static_cast<int>(currentMonitor_.size());
    // With multi-monitor off, the viewer's monitor field is ignored and the main monitor is used.
    // With it on, an out-of-range field falls back to monitor 0: with 2 monitors, monitor 5
    // becomes 0.
    if (share_.isMultiMonitorEnabled.load() == params::Status::Disabled) {
      k = mainMonitorID_;
    } else {
      k = mouse.monitor < 0 || mouse.monitor >= count ? 0 : mouse.monitor;
    }
    // mainMonitorID_ is not checked against the list when it is set, so an ID outside the list
    // drops the event here.
    if (k < 0 || k >= count) return;
    corner = currentMonitor_[static_cast<std::size_t>(k)].Resolution.Min;
  }
  // The sum is taken in 64 bits so it cannot overflow before the clamp. For example, corner
  // (1920,0) plus command (10,20) gives (1930,20).
  input->HandleMouseInput(mouse.command, k, ClampToInt32(std::int64_t{corner.X} + mouse.command.X),
                          ClampToInt32(std::int64_t{corner.Y} + mouse.command.Y));
}

// The input object for a technician's input; none once the customer has turned viewer.
std::shared_ptr<input::Input> RemoteControlAgent::ViewerInput() const {
  // Callers test the result, so keyboard and shortcut messages are still consumed but have no
  // effect after the stop.
  return viewerInputStopped_.load() ? nullptr : CurrentInput();
}

// Tests that both chains make, each in its own place of the order.
bool RemoteControlAgent::HandlePingOrNotification(const std::string& text) {
  // A ping is answered by sending the same text back with a newline appended.
  if (parser_.ParsePing(text)) {
    logger::Println(kHandleStringTag, std::string(" Ping received"), logger::Outside(text));
    WriteString(text + "\n");
    return true;
  }
  if (auto app = parser_.ParseAppServer(text); app.ok) {
    logger::Println(kHandleStringTag, std::string(" AppServer_Notification"));
    std::lock_guard lock(mu_);
    // The URL is stored under mu_ because other threads read url_.
    url_ = app.server.Url;
    return true;
  }
  return false;
}

// Returns false when the text does not parse, so the calling chain goes on to its next test.
bool RemoteControlAgent::HandleAtt(const std::string& text) {
  auto att = parser_.ParseATT(text);
  if (!att.ok) return false;
  logger::Println(kHandleStringTag, std::string(" ATT received "));
  handleAtt(att.first, att.second);
  return true;
}

bool RemoteControlAgent::HandleAct(const std::string& text) {
  auto act = parser_.ParseACT(text);
  if (!act.ok) return false;
  logger::Println(kHandleStringTag, std::string(" ACT received "), logger::Outside(text));
  handleACT(act.first, act.second);
  return true;
}

// The tests run in a fixed order and the first match returns true. A false return makes
// handleString call handleUnknown and then the gateway chain. Ping, notification, ATT and ACT also
// appear in the gateway chain, so while approved they are handled here and never reach it a second
// time.
bool RemoteControlAgent::RunViewerChain(const std::string& text) {
  if (auto ack = commonParser_.ParseImageAck(text); ack.ok) {
    handleImageAck(ack.image_time);
    return true;
  }
  if (auto mouse = commonParser_.ParseMouse(text); mouse.ok) {
    InjectMouse(mouse);
    return true;
  }
  if (auto key = commonParser_.ParseKeyboard(text); key.ok) {
    if (auto input = ViewerInput()) input->HandleKeyboardInput(key.command, key.short_form);
    return true;
  }
  if (auto monitor = commonParser_.ParseShareMonitor(text); monitor.ok) {
    logger::Println(kHandleStringTag, std::string(" Monitor Change Id"), logger::Outside(text), std::string(":parsed:"), monitor.monitor);
    handleActiveMonitor(monitor.monitor);
    return true;
  }
  if (commonParser_.ParseViewerRes(text).ok) {
    logger::Println(kHandleStringTag, std::string(" Viewer res"));
    handleViewerRes();
    return true;
  }
  if (commonParser_.ParseRefresh(text)) {
    logger::Println(kHandleStringTag, std::string(" Refresh recieved"));
    handleRefresh();
    return true;
  }
  if (auto chat = parser_.ParserChat(text); chat.ok) {
    writeChat(chat.first, chat.second);
    return true;
  }
  if (auto quality = parser_.ParseImageQuality(text); quality.ok) {
    logger::Println(kHandleStringTag, std::string(" Image Quality "), logger::Outside(text));
    setImageQuality(quality.first);
    return true;
  }
  // CMD is consumed and only logged.
  if (parser_.ParserCmd(text)) {
    logger::Println(kHandleStringTag, std::string(" CMD received"), logger::Outside(text));
    return true;
  }
  if (HandlePingOrNotification(text)) return true;
  if (HandleAtt(text)) return true;
  if (HandleAct(text)) return true;
  if (auto demo = parser_.ParseDemo(text); demo.ok) {
    logger::Println(kHandleStringTag, std::string(" prompt demo dialog "), logger::Outside(text));
    WriteUiLine(encoder_.PipeDialogPrompt("command " + demo.first));
    return true;
  }
  if (auto power = parser_.ParsePower(text); power.ok) {
    logger::Println(kHandleStringTag, std::string("ParsePower "), logger::Outside(text));
    handlePower(power.first);
    return true;
  }
  if (auto consent = parser_.ParseUserConsent(text); consent.ok) {
    logger::Println(kHandleStringTag, std::string(" user concent message received "), logger::Outside(consent.first));
    handleUserConcent(consent.first, consent.second);
    return true;
  }
  if (auto launch = parser_.ParseQuickLaunch(text); launch.ok) {
    handleQuickLaunch(launch.first);
    return true;
  }
  if (parser_.ParseAltTab(text)) {
    logger::Println(kHandleStringTag, std::string(" received alt-tab shortcut"));
    if (auto input = ViewerInput()) input->SimulateAltTab();
    return true;
  }
  if (parser_.ParseCtrlAltDelete(text)) {
    if (auto input = ViewerInput()) input->SimulateCtrlAltDelete();
    return true;
  }
  if (auto call = parser_.ParseVideoCAll(text); call.ok) {
    logger::Println(kHandleStringTag, std::string(" received Audio video call json "), logger::Outside(text),
                    logger::Outside(call.action));
    // Only CALL_INIT and CALL_END cause a prompt. Any other action is still consumed.
    if (call.action == "CALL_INIT") {
      auto decoded = utils::UrlDecoder(call.url);
      {
        std::lock_guard lock(mu_);
        // A URL that fails to decode leaves avCallUrl_ empty, but the prompt is still shown.
        avCallUrl_ = decoded ? *decoded : std::string();
      }
      // VOICE_CHAT selects "acall". Every other call type selects "vcall".
      WriteUiLine(encoder_.PipeDialogPrompt(call.call_type == "VOICE_CHAT" ? "acall" : "vcall"));
    } else if (call.action == "CALL_END") {
      logger::Println(kHandleStringTag, std::string(" Closing audio call"));
      WriteUiLine(encoder_.PipeDialogPrompt("cancelavcall"));
    }
    return true;
  }
  if (auto vks = parser_.ParseVksDownloadURL(text); vks.ok) {
    logger::Println(kHandleStringTag, std::string(" received vks download json "));
    // The flag is stored before the UI is asked to configure with the URL.
    debianPackage_ = vks.enabled;
    WriteUiLine(encoder_.PipeDialogPrompt("configureVKS " + vks.url));
    return true;
  }
  if (parseLiveMonitor(text)) {
    logger::Println(kHandleStringTag, std::string(" parsed live monitor "));
    return true;
  }
  // With any viewer count other than 1, this test fails and the text falls through. If nothing
  // later matches, it ends up in handleUnknown and the gateway chain.
  if (text == "FWD SUSPEND_SCREEN_SHARE" && nViewers_.load() == 1) {
    // Pausing happens only while sharing runs. If try_send fails, the request is dropped silently,
    // yet the message still counts as handled.
    if (share_.screenSharingStatus.load() == kSharingRunning && share_.pauseScreenSharing.try_send(kSharingPaused)) {
      logger::Println(kHandleStringTag, std::string(" stopping screen sharing"));
    }
    return true;
  }
  if (text == "FWD RESUME_SCREEN_SHARE" && nViewers_.load() == 1) {
    // Resuming happens only from the paused state. A full channel drops the request, just as in
    // the pause case.
    if (share_.screenSharingStatus.load() == kSharingPaused && share_.resumeScreenSharing.try_send(true)) {
      logger::Println(kHandleStringTag, std::string(" resuming screen sharing"));
    }
    return true;
  }
  if (auto block = parser_.ParseBlockInput(text); block.ok) {
    logger::Println(kHandleStringTag, std::string(" parsed block input "));
    handleBlockUnblockInput(block.on);
    return true;
  }
  return false;
}

// handleString ignores the result. STOPMEET passes the session's stop token along with the exit
// request.
bool RemoteControlAgent::RunGatewayChain(const std::string& text) {
  if (text == "STOPMEET") {
    logger::Println(kHandleStringTag, std::string(" stopping session"));
    exitAgent_.send("STOPMEET", session_.get_token());
    return true;
  }
  if (HandleAtt(text)) return true;
  if (auto gw = parser_.ParseGwSwitch(text); gw.ok) {
    const commonutils::SettingsJson s = CurrentSettings();
    logger::Println(kHandleStringTag, std::string(" parsed gateway switch "), logger::Outside(text), s.ClientID);
    // A rejected address is consumed, and the settings and the connection are left as they are.
    if (!conn::IsGatewayAddress(gw.first, "443")) {
      logger::Println(kHandleStringTag, std::string(" gateway switch to an unusable address ignored"));
      return true;
    }
    // Only the primary gateway changes: the secondary gateway and the client ID are taken from the
    // current settings, and the port is fixed at 443.
    RewriteSettings(gw.first, s.SecondaryGateway, "443", s.ClientID);
    const ConnectionSlot slot = CurrentConnection();
    // The settings are rewritten before the close, so they already name the new gateway when the
    // connection goes down.
    if (slot.connection) slot.connection->Close("GATEWAY_SWITCH", slot.errors.get());
    return true;
  }
  if (HandlePingOrNotification(text)) return true;
  if (auto qs = commonParser_.ParseQS(text); qs.ok) {
    logger::Println(kHandleStringTag, std::string(" QS Recieved"));
    handleQS(qs.tandor, session_.get_token());
    return true;
  }
  if (commonParser_.ParseGatewayEcho(text)) {
    logger::Println(kHandleStringTag, std::string(" Echo recieved"));
    // A failed echo reply is only logged, and the echo still counts as handled.
    if (auto sent = WriteString(encoder_.EchoResponse()); !sent) {
      logger::Println("RemoteControlAgent::handleGatewayEcho::", std::string(" Error in sending echo resp:"), sent.error());
    }
    return true;
  }
  if (HandleAct(text)) return true;
  return false;
}

}  // namespace rc::agent
