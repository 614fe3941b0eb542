/*
 * xClip relays clipboard text between viewers and the desktop UI. HandleClipboardSettings sets
 * which directions are open, HandleMessage writes a viewer's frame to the UI pipe, and
 * HandleMessageFromPipe sends the desktop's text over the current connection. viewerClipboard_ and
 * agentClipboard_, guarded by mu_, hold the last text from each side, so text that came from one
 * side is not sent back to it. Neither direction passes text until the approved callback returns
 * true.
 */
#include "remotecontrol/pkg/clipboard/clipboard.hpp"

namespace rc::clipboard {

namespace {
constexpr const char* kSettingsTag = "clip::HandleClipboardSettings::";
constexpr const char* kMessageTag = "clip::HandleMessage::";
constexpr const char* kPipeTag = "clip::clipBoardReciver::";
}  // namespace

xClip::xClip(std::shared_ptr<conn::Connection> connection, std::function<bool()> approved)
    : approved_(std::move(approved)), conn_(std::move(connection)) {}

void xClip::AcceptClipboard() { acceptClipboard_.store(true); }

void xClip::BlockClipboard() { acceptClipboard_.store(false); }

void xClip::ChangeConnection(std::shared_ptr<conn::Connection> connection) {
  std::lock_guard lock(mu_);
  conn_ = std::move(connection);
}

// Setting 0 opens both directions, 1 closes viewer-to-desktop, 2 closes desktop-to-viewer and 3
// closes both. Any other value leaves both open. The return value says whether the desktop's text
// goes to viewers.
bool xClip::HandleClipboardSettings(const std::string&, const std::string&, int setting, logger::Log*,
                                    std::stop_token) {
  logger::Println(kSettingsTag, std::string(" starting clipboard handler"));
  bool toAgent = true;
  bool fromAgent = true;
  switch (setting) {
    case 0:
      logger::Println(kSettingsTag, std::string(" ClipBoard has been enabled both sides"));
      break;
    case 1:
      toAgent = false;
      logger::Println(kSettingsTag, std::string(" ClipBoard Comunication to agent has been disabled"));
      break;
    case 2:
      fromAgent = false;
      logger::Println(kSettingsTag, std::string(" ClipBoard Comunication from agent has been disabled"));
      break;
    case 3:
      toAgent = fromAgent = false;
      logger::Println(kSettingsTag, std::string(" ClipBoard has been disabled"));
      break;
    default:
      break;
  }
  viewerToAgent_.store(toAgent);
  isViewerClipEnabled_.store(fromAgent);
  return fromAgent;
}

bool xClip::HandleMessage(std::string_view message, conn::MessageType, const std::string& agentToUiPipe,
                          const commonutils::Commonutilities& common, logger::Log* audit) {
  // The result is false when viewer-to-desktop is off or the frame does not parse. Once a frame
  // parses, the result is true even when its text is dropped.
  if (!viewerToAgent_.load()) return false;
  const auto frame = ParseViewerFrame(message);
  if (!frame) return false;
  logger::Println(kMessageTag, std::string(" clipboard protocol received"));
  if (!approved_ || !approved_()) {
    // The customer has not accepted this viewer yet: the desktop must not take its text.
    logger::Println(kMessageTag, std::string(" session not approved yet, clipboard data dropped"));
    return true;
  }
  if (!frame->fits) {
    logger::Println(kMessageTag, std::string(" declared length does not fit the frame, dropped"));
    return true;
  }
  writeClipboardData(frame->text, agentToUiPipe, common, audit);
  return true;
}

bool xClip::writeClipboardData(std::string_view text, const std::string& agentToUiPipe,
                               const commonutils::Commonutilities& common, logger::Log* audit) {
  {
    std::lock_guard lock(mu_);
    viewerClipboard_.assign(text);
    // viewerClipboard_ is set before the comparison, so it always records the viewer's latest text
    // even when the desktop already holds it and nothing is written.
    if (viewerClipboard_ == agentClipboard_) return false;  // the desktop has it already
  }
  if (audit) audit->Println(std::string("setting agent clipboard data "));
  std::string line;
  line.reserve(text.size() + 10);
  line.append("clipboard ").append(text);
  common.WritePipe(line, agentToUiPipe);
  return false;
}

void xClip::HandleMessageFromPipe(const std::string& text) {
  std::shared_ptr<conn::Connection> connection;
  {
    std::lock_guard lock(mu_);
    // agentClipboard_ is updated even for empty text or a closed direction, so a later viewer text
    // equal to it is not written back to the desktop.
    agentClipboard_ = text;
    if (text.empty()) {
      logger::Println(kPipeTag, std::string("Empty String received"));
      return;
    }
    if (!isViewerClipEnabled_.load()) return;
    if (text == viewerClipboard_) return;  // it came from a viewer
    connection = conn_;
  }
  // The connection was copied under mu_, so a concurrent ChangeConnection does not change this
  // write. approved_ runs after the lock is released.
  if (!approved_ || !approved_()) {
    logger::Println(kPipeTag, std::string(" session not approved yet, clipboard data kept"));
    return;
  }
  if (!connection) return;
  logger::Println(kPipeTag, std::string(" writing clipboard data"));
  connection->WriteBytes(encodeClipboardData(text), nullptr);
}

}  // namespace rc::clipboard
