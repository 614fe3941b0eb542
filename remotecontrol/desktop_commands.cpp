// The small handlers that act on the desktop for a technician: chat and consent prompts for the
// UI, desktop tools started on request, the features the session disables, the clipboard's
// place in the session, and the log line for messages nothing handled.

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/commonutils/process/recover.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

namespace {

// The desktop tool of each quick-launch code, in the order the codes are compared.
constexpr std::pair<std::string_view, std::string_view> kQuickLaunch[] = {
    {"QO_SYSTEM_MONITOR", "gnome-system-monitor"},
    {"QO_SYSTEM_TERMINAL", "gnome-terminal"},
    {"QO_POWER_STATICS", "gnome-power-statistics"},
    {"QO_SYSTEM_HELP", "gnome-help"},
    {"QO_SYSTEM_SOFTWARE", "gnome-software"},
    {"QO_CHARACTER_MAP", "gnome-character-map"},
    {"QO_IMAGE_MOUNTER", "gnome-disk-image-mounter"},
    {"QO_SESSION_PROPERTY", "gnome-session-properties"},
    {"QO_SYSTEM_DISK", "gnome-disks"},
    {"QO_LANGUAGE_SELECTOR", "gnome-language-selector"},
    {"QO_SYSTEM_LOG", "gnome-system-log"},
    {"QO_FSHARE_PROPERTY", "gnome-file-share-properties"},
};

// The session's clipboard setting as a whole number; a value no int holds counts as "other".
int ClipboardSetting(double value) {
  if (!std::isfinite(value) || value <= std::numeric_limits<int>::min() - 1.0 ||
      value >= std::numeric_limits<int>::max() + 1.0) {
    return -1;
  }
  return static_cast<int>(value);
}

}  // namespace

std::shared_ptr<clipboard::Clip> RemoteControlAgent::Clipboard() const {
  std::lock_guard lock(mu_);
  return xClip_;
}

// On the connection loop's task, the only one that sets the clipboard object: no lock on this
// path, which every received message takes.
bool RemoteControlAgent::ClaimClipboardFrame(const Message& message) {
  clipboard::xClip* clip = xClip_.get();
  if (!clip) return false;
  return clip->HandleMessage(message.message, message.messageType,
                             Paths().agentToUiPipe, common_, start_.audit.get());
}

// Made once, at the first served connection, with that session's setting; later connections
// only replace its connection, and the texts and switches stay.
void RemoteControlAgent::SetUpClipboard(const ConnectionSlot& slot) {
  std::shared_ptr<clipboard::xClip> clip;
  {
    std::lock_guard lock(mu_);
    if (xClip_) {
      xClip_->ChangeConnection(slot.connection);
      return;
    }
    clip = std::make_shared<clipboard::xClip>(slot.connection, [this] { return SessionApproved(); });
  }
  const int setting = ClipboardSetting([this] {
    std::lock_guard lock(mu_);
    return sessionSettings_.ClipBoardSettings;
  }());
  // The switches are set before any task can reach the object.
  const bool toViewers = clip->HandleClipboardSettings(Paths().uiToAgentPipe, Paths().agentToUiPipe, setting,
                                                       start_.audit.get(), session_.get_token());
  {
    std::lock_guard lock(mu_);
    xClip_ = clip;
  }
  if (!toViewers) {
    logger::Println("RemoteControlAgent::Start::", std::string(" blocking viewer clipbaord data"));
    WriteUiLine(encoder_.PipeSessionStatus("disableClipboard"));
  }
}

bool RemoteControlAgent::writeChat(const std::string& clientId, const std::string& text) {
  std::string line = "chat ";
  {
    std::lock_guard lock(techMu_);
    for (const auto& [id, tech] : technicians_) {
      if (tech.CId != clientId) continue;
      const std::string& name = tech.CName;
      line += utils::WithoutControlChars(std::string_view(name).substr(0, name.find('@')));
      line += '\n';
    }
  }
  line += text;
  // One message: the UI reads the name and the text as one block.
  return common_.WritePipe(line, Paths().agentToUiPipe);
}

void RemoteControlAgent::handleUserConcent(const std::string& featureId, const std::string& clientId) {
  std::string message;
  {
    std::lock_guard lock(mu_);
    // Empty slots of the notification table name no feature.
    const auto entry = std::ranges::find_if(notifications_, [&](const protocol::Notifications& n) {
      return !n.FeatureID.empty() && n.FeatureID == featureId;
    });
    if (entry == notifications_.end()) return;
    message = entry->Message;
  }
  WriteUiLine(encoder_.PipeDialogPrompt("userConcent " + utils::WithoutControlChars(message) + " " +
                                        utils::WithoutControlChars(clientId) + " " +
                                        utils::WithoutControlChars(featureId)));
}

void RemoteControlAgent::handleQuickLaunch(const std::string& code) {
  logger::Println("RemoteControlAgent::handleQuickLaunch::", std::string(" application "), logger::Outside(code));
  const auto row = std::ranges::find_if(kQuickLaunch, [&](const auto& r) { return r.first == code; });
  if (row == std::end(kQuickLaunch)) return;
  // The tool shows on the desktop the agent serves, whatever display the agent started with.
  quickLaunch_.Launch(std::string(row->second));
}

void RemoteControlAgent::QuickLaunchFailed(const std::string& program, const std::string& error) {
  logger::Println("remoteControlAgent::handleQuickLaunch::", std::string(" error launching application "), error);
  // The UI tells the local user itself; without a UI the technician learns it from the gateway.
  if (!start_.uiMode) WriteString("QL_FAILED " + program + " \n");
}

void RemoteControlAgent::writeFeatureList(const protocol::SessionSettings& settings) {
  const protocol::featureList& f = settings.FeatureList;
  const std::pair<bool, const char*> rows[] = {
      {f.IsAnnotationEnabled, "disableannotaion"},
      {f.IsChatEnabled, "disablechat"},
      {f.IsScreenSharingEnabled, "disableswapscreen"},
      {f.IsFileTransferEnabled, "disablefiletransfer"},
  };
  for (const auto& [enabled, notice] : rows) {
    if (!enabled) WriteUiLine(encoder_.PipeSessionStatus(notice));
  }
}

void RemoteControlAgent::handleUnknown(const std::string& text) {
  commonutils::process::RecoverWithLog("RemoteControlAgent::handleUnknown", [&] {
    if (text.starts_with("QB") || text.starts_with("ATT") || text.starts_with("FWD VIEWER_THUMBNAIL_RES")) return;
    logger::Println("RemoteControlAgent::handleUnknown::", std::string("UnHandled protocol:"), logger::Outside(text));
  });
}

}  // namespace rc::agent
