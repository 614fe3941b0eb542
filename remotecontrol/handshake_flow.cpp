// The session handshake of each connection attempt and the display check after it.

#include "internal/commonutils/process/recover.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/conn/base64.hpp"
#include "remotecontrol/conn/proxy.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/utils/params/time_text.hpp"

namespace rc::agent {

namespace {

// Prefix shared by this flow's log lines.
constexpr const char* kHandshakeFlowTag = "RemoteControlAgent::sendInitialHandshake:";

// The dialog prompt that asks the local user to approve the session: "samecon", followed by the
// service's join message when it sent one (its "\u2022" escapes made real bullets).
std::string JoinPrompt(const protocol::RemoteEncoder& encoder, const std::vector<protocol::Notifications>& list) {
  // Only the first notification is looked at. Plain "samecon" is used when the list is empty, the
  // first entry is not JOIN_SESSION, or its Base64 does not decode.
  if (list.empty() || list.front().FeatureID != "JOIN_SESSION") return "samecon";
  auto decoded = conn::Base64Decode(list.front().Message);
  if (!decoded) return "samecon";
  std::string text = *decoded;
  for (std::size_t at; (at = text.find("\\u2022")) != std::string::npos;) text.replace(at, 6, "\xE2\x80\xA2");
  return encoder.EncodeJoinConfirmation("samecon", conn::Base64Encode(text));
}

}  // namespace

// Gives {true, ""} when the service grants the session. It gives {false, ""} on a read error, a
// non-text reply, an unparseable reply or a failed settings reload. Otherwise it gives false with
// the refusal's kind, such as "DIFFCONN". The body runs inside RecoverWithLog.
std::pair<bool, std::string> RemoteControlAgent::sendInitialHandshake(const ConnectionSlot& slot, bool continueWithoutConfirmation,
                                                                      bool roleChangeApproved) {
  using Result = std::pair<bool, std::string>;
  return commonutils::process::RecoverWithLog("RemoteControlAgent::sendInitialHandshake", [&]() -> Result {
    {
      std::lock_guard lock(mu_);
      monitoring_.TimeStamps.M5 = "INIT Sent time :" + params::AsctimeForm(params::Now());
    }
    logger::Println("RemoteControlAgent::", std::string("Sending Initial Handshake"));
    const commonutils::SettingsJson settings = CurrentSettings();
    protocol::HandshakeArgs args;
    args.email = start_.arguments.email;
    // The agent announces itself as presenter unless a role change was approved.
    args.presenter = roleChangeApproved ? "FALSE" : "TRUE";
    args.os_type = start_.arguments.osType;
    args.auth_key = settings.AuthKey;
    args.agent_version = common_.AgentVersion;
    args.json_form = start_.uiMode;
    args.auth_type = settings.AuthType;
    WriteOn(slot, encoder_.Handshake(common_, settings, args));

    // Blocks until this slot's connection yields one message.
    auto reply = slot.connection->ReadMessage();
    logger::Println(kHandshakeFlowTag, std::string(" handshake completed"));
    {
      std::lock_guard lock(mu_);
      auto& t = monitoring_.TimeStamps;
      // M6 and M7 are filled only once, even when the read failed; later attempts keep the first
      // values. M7 is the seconds from L1 to now.
      if (t.M6.empty()) {
        const params::TimePoint now = params::Now();
        t.M6 = "INIT Success time :" + params::AsctimeForm(now);
        t.M7 = params::SecondsBetween(t.L1, now);
      }
    }
    if (!reply) {
      logger::Println(kHandshakeFlowTag, std::string(" Websocket Read error"), reply.error());
      return {false, ""};
    }
    if (reply->messageType != conn::MessageType::Text) return {false, ""};
    const std::string& text = reply->message;

    // The reply is tried as a grant first and read as a DiffCon refusal only when that fails.
    const protocol::HandshakeSuccess granted = commonParser_.ParseHandshakeSuccess(text);
    if (granted.ok) {
      {
        std::lock_guard lock(mu_);
        // Session settings, notifications and app settings are replaced together under `mu_`.
        sessionSettings_ = granted.settings;
        notifications_ = granted.notifications;
        generalSettings_ = granted.app_settings;
      }
      idleWatchEnabled_ = granted.settings.IsIdleTimeOutEnabled;
      if (granted.settings.IsIdleTimeOutEnabled) {
        logger::Println(kHandshakeFlowTag, std::string(" starting Idle Session Handler "), granted.settings.IdleTimeOutDuration);
        StartIdleWatcher(session_.get_token());  // replaces the watcher of an earlier grant
      } else {
        idleWatcher_.Stop();
      }
      // Outside UI mode there is no prompt and no settings rewrite: sharing is reported on, and
      // status 1 then 0 is sent.
      if (!start_.uiMode) {
        share_.sharingStatus.try_send(true);
        WriteOn(slot, encoder_.SharingStatus(1));
        WriteOn(slot, encoder_.SharingStatus(0));
        return {true, ""};
      }
      writeFeatureList(granted.settings);
      logger::Println(kHandshakeFlowTag, std::string("Mode Tandor Agent"));
      // The granted Cid is written into the settings file and the file is read back. A failed read
      // fails the attempt, although the grant above stays stored.
      RewriteSettings(settings.PrimaryGateway, settings.SecondaryGateway, std::to_string(settings.Port),
                      granted.settings.Cid);
      auto [reloaded, err] = common_.LoadSettings(Paths().settingsFile);
      if (!err.empty()) {
        logger::Println("RemoteControlAgent::", std::string(" Error reading settings"), err);
        return {false, ""};
      }
      logger::Println(kHandshakeFlowTag, std::string(" settings Json created"));
      {
        std::lock_guard lock(mu_);
        settings_ = reloaded;
      }
      if (continueWithoutConfirmation) {
        logger::Println(kHandshakeFlowTag, std::string(" continuing without confirmation"));
        share_.sharingStatus.try_send(true);
        if (start_.options.isReboot) WriteOn(slot, encoder_.RebootProtocol("RECONNECTED"));
        WriteOn(slot, encoder_.SharingStatus(1));
      } else {
        // A prompt already pending returns success without a second prompt or the reboot notices
        // below.
        if (waitingForApproval_.load()) {
          logger::Println(kHandshakeFlowTag, std::string(" user is already waiting for approval "));
          return {true, ""};
        }
        logger::Println(kHandshakeFlowTag, std::string(" waiting for user confirmation"));
        // The peer sees status 0 until the local user answers the prompt.
        WriteUiLine(encoder_.PipeDialogPrompt(JoinPrompt(encoder_, granted.notifications)));
        WriteOn(slot, encoder_.SharingStatus(0));
      }
      if (start_.options.isReboot) {
        logger::Println("", std::string("Run as service --- Reboot success"));
        WriteOn(slot, "APPSERVER_NOTIFICATION {msg_id: 4052, msg_content:\" \"}\n");
        WriteOn(slot, encoder_.RebootProtocol("RECONNECTED"));
      }
      return {true, ""};
    }

    const protocol::DiffCon refused = parser_.ParseDiffCon(text);
    if (!refused.ok) {
      logger::Println(kHandshakeFlowTag, std::string(" message received "), logger::Outside(text));
      return {false, ""};
    }
    if (refused.kind == "DIFFCONN") {
      logger::Println(kHandshakeFlowTag, std::string(" Diffcon received"));
      // The settings are rewritten only for an address IsGatewayAddress accepts, keeping the
      // secondary gateway and setting the Cid to "-1". Either way the attempt ends with
      // "DIFFCONN".
      if (conn::IsGatewayAddress(refused.first, refused.second)) {
        RewriteSettings(refused.first, settings.SecondaryGateway, refused.second, "-1");
      } else {
        logger::Println(kHandshakeFlowTag, std::string(" redirect to an unusable address ignored "), logger::Outside(refused.first),
                        logger::Outside(refused.second));
      }
      return {false, "DIFFCONN"};
    }
    // The remaining kinds are only logged, and each is returned as the reason.
    if (refused.kind == "DUPLICATE") {
      logger::Println(kHandshakeFlowTag, std::string(" Duplicate Client"));
    } else if (refused.kind == "SESSION EXPIRED") {
      logger::Println(kHandshakeFlowTag, std::string(" session key expired "), refused.kind);
    } else if (refused.kind == "INVALID KEY") {
      logger::Println(kHandshakeFlowTag, std::string(" invalid key "), refused.kind);
    } else if (refused.kind.starts_with("DISCONNECTED")) {
      logger::Println(kHandshakeFlowTag, std::string(" reached maximum number of session in gateway "),
                      logger::Outside(refused.kind));
    } else {
      logger::Println(kHandshakeFlowTag, std::string(" un-handled error message "), logger::Outside(refused.kind));
    }
    return {false, refused.kind};
  });
}

// Returns true only for "tty" and "wayland", after reporting and closing the agent. "x11" is
// reported but the session continues. Any other value, "notDetected" included, returns false
// without a report.
bool RemoteControlAgent::checkDisplayError(const std::string& displayDetection) {
  constexpr const char* tag = "main::checkDisplayError::";
  const std::string key = CurrentSettings().Key;
  // A WARN record carrying the session Key is sent only when the encoder produces one.
  auto report = [&](std::int64_t code, const char* message) {
    if (auto record = encoder_.CentralizedLogging(code, message, "WARN", key)) WriteString(*record);
  };
  if (displayDetection == "tty") {
    logger::Println(tag, std::string("closing session with tty error"));
    report(1009, "tty_session");
    closeAgent("", "customer", "SESSION_TTY");
    return true;
  }
  if (displayDetection == "wayland") {
    logger::Println(tag, std::string("closing session with wayland error"));
    report(1010, "wayland_session");
    closeAgent("", "customer", "SESSION_WAYLAND");
    return true;
  }
  if (displayDetection == "x11") {
    logger::Println(tag, std::string("error not Detected"));
    report(1011, "xauth_error");
  } else if (displayDetection == "notDetected") {
    logger::Println(tag, std::string("no error detected"));
  }
  return false;
}

}  // namespace rc::agent
