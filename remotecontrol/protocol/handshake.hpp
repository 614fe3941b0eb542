#pragma once
// The session-init message and the parsers of the gateway's two possible replies.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/commonutils/commonutilities.hpp"
#include "remotecontrol/protocol/records.hpp"

namespace rc::protocol {

// The word the init message sends as the technology the agent is built with.
inline constexpr std::string_view kTechnologyUsed = "CPP";

struct featureList {
  bool IsScreenSharingEnabled = false;
  bool IsAnnotationEnabled = false;
  bool IsChatEnabled = false;
  bool IsFileTransferEnabled = false;
};

struct SessionSettings {
  featureList FeatureList;
  std::string Cid = "-1";
  bool UninstallAfterRs = false;
  bool IsIdleTimeOutEnabled = false;
  bool LockScreenOnDisconnect = false;
  double IdleTimeoutAction = 0;
  double IdleTimeOutDuration = 0;
  double ClipBoardSettings = 0;
};

struct Notifications {
  std::string FeatureID;
  std::string Name;
  std::string Message;
  bool Enabled = false;
};

inline constexpr std::size_t kNotificationSlots = 20;

struct HandshakeSuccess {
  bool ok = false;
  SessionSettings settings;
  // Exactly 20 entries when the reply has an APP_SETTINGS line, else empty.
  std::vector<Notifications> notifications;
  std::string app_settings;
};

struct DiffCon {
  bool ok = false;
  std::string kind;
  std::string first;
  std::string second;
};

struct HandshakeArgs {
  std::string email;
  std::string presenter;  // "TRUE" or "FALSE"
  std::string os_type;
  std::string auth_key;
  std::string agent_version;
  bool json_form = false;
  std::string auth_type;
};

// The complete init message, line ends included. Holds the session key: never log it. Reads
// only the quick-launch options (and, for the JSON form, the distribution details) of `common`
// and the key, client id and group of `settings`.
std::string Handshake(const commonutils::Commonutilities& common, const commonutils::SettingsJson& settings,
                      const HandshakeArgs& args);

// Host name of this computer, "-1" when it cannot be read.
std::string HostName();

HandshakeSuccess ParseHandshakeSuccessReply(std::string_view text);
DiffCon ParseDiffConReply(std::string_view text);

}  // namespace rc::protocol
