#pragma once
// Builders of every outgoing gateway line and agent-to-UI pipe line. Texts are inserted
// unchanged; each line carries its own line end ("\n", "\r\n" or none) as part of the format.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remotecontrol/protocol/frames.hpp"
#include "remotecontrol/protocol/handshake.hpp"
#include "remotecontrol/protocol/records.hpp"
#include "remotecontrol/utils/params/params.hpp"

namespace rc::protocol {

struct RemoteEncoder {
  // Simple gateway lines.
  std::string SharingStatus(int status) const;
  std::string SessionBlocked(bool blocked) const;
  std::string AllowControl(std::string_view client_id, std::string_view answer) const;
  std::string SwapScreen(std::string_view first, std::string_view second) const;
  std::string NumOfMonitors(int count) const;
  std::string CurrentMonitor(MonitorID id) const;
  std::string Resolution(const Rectangle& rect, MonitorID id, std::int64_t sequence) const;
  std::string EchoResponse() const;
  std::string ServiceStatus(bool running) const;
  std::string ImageQuality(std::string_view quality) const;
  std::string RebootProtocol(std::string_view status) const;
  std::string ChatMessageProtocol(std::string_view text) const;
  std::string EncodeConfigureVksStatus(std::string_view status) const;
  std::string EncodeAllowBlockInput(int value) const;
  std::string EncodeLiveMonitorStatus(params::Status status) const;
  std::string IdleTimeoutConfirmation() const;
  // The caller's text brings its own line end.
  std::string EncodeDiableEnableInput(std::string_view text) const;
  std::string EncodeJoinConfirmation(std::string_view first, std::string_view second) const;
  std::string DisplayError(std::string_view text) const;
  std::string ExitSession(std::string_view text) const;

  // Agent-to-UI pipe lines.
  std::string PipeSessionStatus(std::string_view status) const;
  std::string PipeSwap(std::string_view text) const;
  std::string PipeDialogPrompt(std::string_view text) const;
  // Holds the session key: never log it.
  std::string PipeSessionKey(std::string_view key) const;

  // JSON-bodied gateway lines.
  std::expected<std::string, std::string> AgentSettings(std::span<const Notifications> list) const;
  std::expected<std::string, std::string> ResponseProtocol(std::string_view answer) const;
  std::optional<std::string> AvCallBrowserCheck(std::string_view action,
                                                std::string_view call_support) const;
  std::optional<std::string> AvCallResponse(std::string_view action) const;
  std::optional<std::string> CentralizedLogging(std::int64_t event_code, std::string_view message,
                                                std::string_view level,
                                                std::string_view session_id) const;
  std::expected<std::string, std::string> GridView(std::span<const Monitor> monitors) const;
  std::expected<std::string, std::string> MonitorDetails(std::span<const Monitor> monitors) const;
  std::expected<std::string, std::string> MonitorRefreshDetails(
      std::span<const Monitor> monitors) const;

  // Binary frames.
  std::string FileTransfer(std::string_view payload, std::string_view qb_id) const {
    return FileTransferFrame(payload, qb_id);
  }
  std::string FTTransferStart(std::string_view client_id, std::int64_t file_id,
                              std::int64_t size) const {
    return FTTransferStartLine(client_id, file_id, size);
  }

  // The init message.
  std::string Handshake(const commonutils::Commonutilities& common, const commonutils::SettingsJson& settings,
                        const HandshakeArgs& args) const {
    return rc::protocol::Handshake(common, settings, args);
  }
};

// "DESK_ENV" and the window manager's name from the text that the xprop pipeline printed;
// an error when the text holds no "=".
std::expected<std::string, std::string> DesktopEnvLine(std::string_view xprop_output);

}  // namespace rc::protocol
