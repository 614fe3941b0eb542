#pragma once
// The agent's state for one process and the session tasks that share it: the run loop, the
// connection loop with its reader, the handshake, the dispatcher and the session end.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/commonutils/commonutilities.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/conn/connection.hpp"
#include "remotecontrol/conn/websocket.hpp"
#include "remotecontrol/frame_joiner.hpp"
#include "remotecontrol/input/input.hpp"
#include "remotecontrol/params.hpp"
#include "remotecontrol/protocol/encoder.hpp"
#include "remotecontrol/protocol/handshake.hpp"
#include "remotecontrol/protocol/parsers.hpp"
#include "remotecontrol/startup.hpp"
#include "remotecontrol/sys/queue/channel.hpp"
#include "remotecontrol/utils/params/params.hpp"

namespace rc::agent {

// Durations and switches that tests shorten; the defaults are the product's.
struct AgentTiming {
  conn::RetryOptions dial;
  std::chrono::milliseconds statsTick{std::chrono::seconds(60)};
  std::chrono::milliseconds shutdownGrace{std::chrono::seconds(5)};
  bool monitorDisplay = true;  // run the display-switch monitor
  int maxAttempts = 16;
};

// The current gateway connection with its own error queue: a failure of an earlier connection
// never reaches the current one.
struct ConnectionSlot {
  std::shared_ptr<conn::Connection> connection;
  std::shared_ptr<conn::ErrorQueue> errors;
};

class RemoteControlAgent {
 public:
  RemoteControlAgent(const StartupState& start, AgentTiming timing = {});
  ~RemoteControlAgent();
  RemoteControlAgent(const RemoteControlAgent&) = delete;
  RemoteControlAgent& operator=(const RemoteControlAgent&) = delete;

  // The agent run loop; returns when the session has ended.
  void Start(bool reboot, const std::string& displayDetection, std::shared_ptr<queue::Channel<bool>> uiStart,
             bool displaySet, const std::string& roleChange);
  // The shutdown after the session ended.
  void stopAllGoRoutine(const std::shared_ptr<queue::Channel<bool>>& stopQueue, bool full);

  // The run loop's end, reported to main.
  queue::Channel<std::string>& Exit() { return exit_; }
  // Ends the session from outside (main's signal handling).
  void RequestStop() { session_.request_stop(); }

  // Session end on behalf of the local user, a time-out, the display check or the gateway.
  void closeAgent(const std::string& reason, const std::string& closedBy, const std::string& exitCode);

  // One received message, on the connection loop's task.
  void handleString(const Message& message, bool continueWithoutConfirmation);

  // The input object of the current screen; replaced by the screen writer.
  void SetInput(std::shared_ptr<input::Input> input);
  // The monitors of the current screen and the shared one; kept by the screen writer.
  void SetMonitors(std::vector<screen::Monitor> monitors, int mainMonitorID);
  // Blocks or releases the local keyboard and mouse at a technician's request.
  void handleBlockUnblockInput(bool block);
  // The input object's report that a local Escape released the grabs.
  void handleUnblockInput(bool released);

 private:
  void handleWsConnection(std::string roleChange, std::string displayDetection, std::stop_token session);
  void Serve(const ConnectionSlot& slot, bool continueWithoutConfirmation, std::string& roleChange,
             std::stop_token session);
  void ReaderLoop(ConnectionSlot slot, std::shared_ptr<queue::Channel<Message>> out, std::stop_token st);

  std::pair<bool, std::string> sendInitialHandshake(bool continueWithoutConfirmation, bool roleChangeApproved);
  bool checkDisplayError(const std::string& displayDetection);
  void RewriteSettings(const std::string& primary, const std::string& secondary, const std::string& port,
                       const std::string& clientId);

  bool RunViewerChain(const std::string& text);
  bool RunGatewayChain(const std::string& text);
  void InjectMouse(const protocol::MouseResult& mouse);
  bool HandlePingOrNotification(const std::string& text);
  bool HandleAtt(const std::string& text);
  bool HandleAct(const std::string& text);

  // Sends one line on the current connection; failures post on that connection's error queue.
  void WriteString(const std::string& text);
  void WriteUiLine(const std::string& line);
  void OpenPage(const std::string& url);
  ConnectionSlot CurrentConnection() const;
  commonutils::SettingsJson CurrentSettings() const;
  void NotHandled(const std::string& what, const std::string& text);
  std::shared_ptr<input::Input> CurrentInput() const;
  void AnswerUnblocked();

  const StartupState start_;
  const AgentTiming timing_;
  commonutils::Commonutilities common_;

  mutable std::mutex mu_;  // guards the fields below that several tasks touch
  ConnectionSlot slot_;
  commonutils::SettingsJson settings_;
  protocol::SessionSettings sessionSettings_;
  std::vector<protocol::Notifications> notifications_;
  std::string generalSettings_;
  std::string url_;
  std::string avCallUrl_;
  std::vector<screen::Monitor> currentMonitor_;
  int mainMonitorID_ = 0;
  std::map<std::string, protocol::QSTandor> technicians_;
  params::SessionMonitoring monitoring_;
  std::shared_ptr<input::Input> xinput_;

  std::mutex blockMu_;  // one block or release at a time, from the dispatcher or a local Escape
  bool isInputDisabled_ = false;

  const protocol::ProtocolParser parser_{};
  const protocol::ProtocolCommonParser commonParser_{};
  const protocol::RemoteEncoder encoder_{};

  std::atomic<bool> allowProtocols_{false};
  std::atomic<bool> waitingForApproval_{false};
  std::atomic<int> nViewers_{0};
  std::atomic<int> screenSharingStatus_{0};
  std::atomic<int> isMultiMonitorEnabled_{0};  // 0 not yet known, 1 disabled, 2 enabled
  std::atomic<bool> keepRunning_{true};

  std::stop_source session_;
  queue::Channel<std::string> exit_{1};
  queue::Channel<std::string> exitAgent_{1};
  queue::Channel<std::string> swapScreen_{1};
  queue::Channel<bool> noViewers_{1};
  queue::Channel<bool> closeIdleComputer_{1};
  queue::Channel<bool> sharingStatus_{1};  // the approval token
  queue::Channel<int> pauseScreenSharing_{1};
  queue::Channel<bool> resumeScreenSharing_{1};
};

}  // namespace rc::agent
