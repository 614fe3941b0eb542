#pragma once
// The agent's state for one process and the session tasks that share it: the run loop, the
// connection loop with its reader, the handshake, the dispatcher and the session end.

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/commonutils/commonutilities.hpp"
#include "internal/commonutils/display/display_switch_monitor.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/conn/connection.hpp"
#include "remotecontrol/conn/websocket.hpp"
#include "remotecontrol/desktop_facts.hpp"
#include "remotecontrol/desktop/desktop_launcher.hpp"
#include "remotecontrol/folder_zip.hpp"
#include "remotecontrol/frame_joiner.hpp"
#include "remotecontrol/idle_timeouts.hpp"
#include "remotecontrol/input/input.hpp"
#include "remotecontrol/params.hpp"
#include "remotecontrol/power_service.hpp"
#include "remotecontrol/pkg/clipboard/clipboard.hpp"
#include "remotecontrol/pkg/filetransfer/filetransfer.hpp"
#include "remotecontrol/protocol/encoder.hpp"
#include "remotecontrol/protocol/handshake.hpp"
#include "remotecontrol/protocol/parsers.hpp"
#include "remotecontrol/desktop/quick_launch.hpp"
#include "remotecontrol/screen_sharing.hpp"
#include "remotecontrol/startup.hpp"
#include "remotecontrol/task_group.hpp"
#include "remotecontrol/sys/queue/channel.hpp"
#include "remotecontrol/utils/params/params.hpp"

namespace rc::agent {

// Durations and switches that tests shorten; the defaults are the product's.
struct AgentTiming {
  conn::RetryOptions dial;
  std::chrono::milliseconds statsTick{std::chrono::seconds(60)};
  std::chrono::milliseconds shutdownGrace{std::chrono::seconds(5)};
  bool monitorDisplay = true;  // run the display-switch monitor
  // Its search, periods and bus; none for the product's (the system bus, the path layout's probe).
  std::optional<commonutils::display::MonitorOptions> displayMonitor;
  int maxAttempts = 16;
  WriterTiming writer;
  std::chrono::milliseconds pipeRetry{std::chrono::seconds(1)};  // the UI pipe's next open
  IdleTiming idle;
  // How long the files a program of the desktop user was handed (a forwarding page, a copy of the
  // display's authority) stay after it ended.
  std::chrono::milliseconds userFilesKept{std::chrono::minutes(2)};
  // At start, remove the desktop user's handed files that an earlier run left and whose time has
  // passed (see desktop::RemoveDesktopUsersLeftHandedFiles).
  bool removeLeftFiles = true;
  SystemLocations system;
  filetransfer::Options fileTransfer;
  ZipOptions zip;
};

struct WriterState;

// The current gateway connection with its own error queue: a failure of an earlier connection
// never reaches the current one.
struct ConnectionSlot {
  std::shared_ptr<conn::Connection> connection;
  std::shared_ptr<conn::ErrorQueue> errors;
};

class RemoteControlAgent {
  // Locks, taken in this order when more than one is needed: `mu_` (the connection, the
  // session's settings, the screen and the local user's side), then `techMu_` (the technician
  // table). Each field says which one guards it; atomics and channels need none.

  // ---- The agent's life: start, run loop, session end ----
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
  // The agent's side tasks and user-idle watchers that have not ended yet: the shutdown's grace
  // covers them all.
  std::size_t RunningTasks() { return tasks_.Running() + static_cast<std::size_t>(idleWatcher_.Running()); }
  // The run loop's end, reported to main.
  queue::Channel<std::string>& Exit() { return exit_; }
  // Ends the session from outside (main's signal handling).
  void RequestStop() { session_.request_stop(); }
  // Session end on behalf of the local user, a time-out, the display check or the gateway.
  void closeAgent(const std::string& reason, const std::string& closedBy, const std::string& exitCode);

 private:
  const StartupState start_;
  const AgentTiming timing_;
  commonutils::Commonutilities common_;
  std::stop_source session_;
  queue::Channel<std::string> exit_{1};
  queue::Channel<std::string> exitAgent_{1};
  std::atomic<bool> keepRunning_{true};

  // ---- Connection, handshake and the dispatcher ----
 public:
  // One received message, on the connection loop's task.
  void handleString(const Message& message, bool continueWithoutConfirmation);
  void handleUnknown(const std::string& text);

 private:
  void handleWsConnection(std::string roleChange, std::string displayDetection, std::stop_token session);
  void Serve(const ConnectionSlot& slot, bool continueWithoutConfirmation, std::string& roleChange,
             std::stop_token session);
  void ReaderLoop(ConnectionSlot slot, std::shared_ptr<queue::Channel<Message>> out, std::stop_token st);
  // Runs on `slot` alone: nothing else is written on a connection before its handshake is done.
  std::pair<bool, std::string> sendInitialHandshake(const ConnectionSlot& slot, bool continueWithoutConfirmation,
                                                    bool roleChangeApproved);
  bool checkDisplayError(const std::string& displayDetection);
  void RewriteSettings(const std::string& primary, const std::string& secondary, const std::string& port,
                       const std::string& clientId);
  bool RunViewerChain(const std::string& text);
  bool RunGatewayChain(const std::string& text);
  bool HandlePingOrNotification(const std::string& text);
  bool HandleAtt(const std::string& text);
  bool HandleAct(const std::string& text);
  void NotHandled(const std::string& what, const std::string& text);
  // Sends one line on the current connection; failures post on that connection's error queue.
  std::expected<void, std::string> WriteString(const std::string& text);
  std::expected<void, std::string> WriteOn(const ConnectionSlot& slot, const std::string& text);
  ConnectionSlot CurrentConnection() const;
  commonutils::SettingsJson CurrentSettings() const;

  mutable std::mutex mu_;
  ConnectionSlot slot_;                                // guarded by mu_
  commonutils::SettingsJson settings_;                 // guarded by mu_
  protocol::SessionSettings sessionSettings_;          // guarded by mu_
  std::vector<protocol::Notifications> notifications_;  // guarded by mu_
  std::string generalSettings_;                        // guarded by mu_
  std::mutex approvalMu_;  // the test and set of the approval wait
  std::atomic<bool> allowProtocols_{false};
  std::atomic<bool> waitingForApproval_{false};
  std::atomic<bool> grantApproved_{false};  // the current handshake needs no approval by the local user
  const protocol::ProtocolParser parser_{};
  const protocol::ProtocolCommonParser commonParser_{};
  const protocol::RemoteEncoder encoder_{};

  // ---- Sharing: the screen writer, monitors and the technicians' input ----
 public:
  // The input object of the current screen; replaced by the screen writer. A block of the local
  // input in force is carried over to the new object, or reported released when it cannot be.
  void SetInput(std::shared_ptr<input::Input> input);
  // The monitors of the current screen and the shared one; kept by the screen writer.
  void SetMonitors(std::vector<screen::Monitor> monitors, int mainMonitorID);
  std::vector<screen::Monitor> Monitors() const;
  ScreenSharing& screenShare() { return share_; }

  // The screen writer and the operations around it.
  void startScreenWriter(std::stop_token session);
  void handleImageAck(std::int64_t frame);
  void cleanup();
  void sendMonitorInfo(const std::vector<screen::Monitor>& monitors, int count, bool countLine, std::int64_t frame,
                       bool currentMonitorLine, int mainIndex);
  void handleActiveMonitor(int n);
  void setImageQuality(const std::string& word);
  void restart(std::stop_token session);
  // Restarts sharing within this session, as after a display change.
  void RestartSharing() { restart(session_.get_token()); }
  void handleScreenSharing(protocol::QSTandor technician, std::stop_token session);

  // Monitor commands from viewers.
  bool parseLiveMonitor(const std::string& line);
  void handleViewerRes();
  void handleRefresh();
  // Blocks or releases the local keyboard and mouse at a technician's request.
  void handleBlockUnblockInput(bool block);
  // The input object's report that a local Escape released the grabs.
  void handleUnblockInput(bool released);

 private:
  // Screen writer internals, on the writer's task.
  enum class WriterEnd { Stopped, CaptureError, Ended };
  WriterEnd WriterLoop(WriterState& w, std::stop_token session);
  std::optional<WriterEnd> ResumeAfterPause(WriterState& w, std::stop_token session);
  std::optional<WriterEnd> FrameTick(WriterState& w, std::stop_token session);
  void TakePause(WriterState& w, int value);
  bool PauseTaken(WriterState& w);
  bool SharingHeld(WriterState& w);
  void SendFrames(WriterState& w, const capturer::FrameList& frames);
  void FullImageRequest(WriterState& w, bool full);
  void PacingUpdate(WriterState& w);
  void NewScreen(WriterState& w, screen::ScreenPtr screen, std::stop_token session);
  void CursorTick(WriterState& w);
  void WindowChange(const screen::Rectangle& window);
  void RelayActivity(WriterState& w);
  void MainMonitorEvent(WriterState& w, int n);
  void waitAck(std::stop_token captureContext, std::shared_ptr<queue::Channel<bool>> imgSendRes);
  void SendMonitorRefresh(const char* tag);
  void RequestFullImage();
  void OfferMonitorStatus(screen::MonitorStatus status, bool* taken = nullptr);
  void InjectMouse(const protocol::MouseResult& mouse);
  std::shared_ptr<input::Input> CurrentInput() const;
  std::shared_ptr<input::Input> ViewerInput() const;
  void AnswerUnblocked();

  std::vector<screen::Monitor> currentMonitor_;  // guarded by mu_
  int mainMonitorID_ = 0;                        // guarded by mu_
  std::shared_ptr<input::Input> xinput_;         // guarded by mu_
  std::shared_ptr<input::DialogRegions> dialogs_ = std::make_shared<input::DialogRegions>();  // set once
  std::string currentColorQuality_ = "50_PERCENT";  // guarded by mu_
  std::mutex imgWriterMu_;  // the test and set of the writer's running flag
  std::mutex blockMu_;      // one block or release at a time, from the dispatcher or a local Escape
  bool isInputDisabled_ = false;  // guarded by blockMu_
  // Set once the customer turns viewer: the technicians' input is no longer injected.
  std::atomic<bool> viewerInputStopped_{false};
  std::atomic<int> jpegEncoderQuality_{50};
  queue::Channel<std::string> swapScreen_{1};
  queue::Channel<params::Status> setLiveMonitor_{1};
  ScreenSharing share_;

  // ---- The technician roster and the role change ----
 public:
  void handleQS(protocol::QSTandor record, std::stop_token session);
  void handleAtt(const std::string& action, const std::string& reason);
  void handleACT(const std::string& kind, const std::string& argument);
  void handleSwap(const std::string& clientKey);
  int ViewerCount() const { return nViewers_.load(); }

 private:
  void ViewerArrives(const protocol::QSTandor& r, std::stop_token session);
  bool ViewerLeaves(const protocol::QSTandor& r);
  // The technician table with the order of arrival, the order the UI numbers them in.
  void AddTechnicianLocked(const protocol::QSTandor& r);
  bool RemoveTechnicianLocked(const std::string& id);
  void constructNameMessage(const std::string& name);
  void TurnToViewer();

  std::string technicianName_;           // guarded by mu_
  std::string technicianClientID_;       // guarded by mu_
  protocol::QSTandor primaryTechnician_;  // guarded by mu_
  mutable std::mutex techMu_;
  std::map<std::string, protocol::QSTandor> technicians_;  // guarded by techMu_
  std::vector<std::string> technicianOrder_;               // guarded by techMu_
  std::atomic<int> nViewers_{0};

  // ---- The local user's side: the UI pipe, dialogs, desktop commands, pages, the clipboard ----
 public:
  void handlePipeButtonClickMessage(const std::string& text);
  void handlePipeResponseMessage(const std::string& text);
  // The clipboard object, made at the first served connection; null before.
  std::shared_ptr<clipboard::Clip> Clipboard() const;
  // A technician's chat text for the UI; the result of the pipe write.
  bool writeChat(const std::string& clientId, const std::string& text);
  void handleUserConcent(const std::string& featureId, const std::string& clientId);
  // Starts the desktop tool that `code` names and returns at once.
  void handleQuickLaunch(const std::string& code);
  // Tells the UI which features the session disables.
  void writeFeatureList(const protocol::SessionSettings& settings);
  // Page openers running at once; a page asked for beyond them is logged and not opened, as it is
  // when the opener cannot start: a page that came up later, once some other browser closed, would
  // surprise the user, and waiting requests would each hold a task.
  static constexpr std::size_t kMaxOpenersRunning = 8;
  // Desktop tools running at once.
  static constexpr std::size_t kMaxToolsRunning = 32;

 private:
  void tandorStatusPipeReader(std::stop_token session);
  void HandleUiLine(const std::string& line);
  void SendSessionDetails();
  void ResumeByUser();
  void StopByUser();
  void ApproveSession();
  void SwapWithChosenTechnician(const std::string& text);
  void RestartConfirmed();
  void AuditLine(const std::string& text);
  void WriteUiLine(const std::string& line);
  // Learns the desktop's facts on a task of its own; see DesktopFactsStore.
  void LearnDesktop(std::stop_token session);
  // Tells an arriving technician whether the browser can hold calls; a failed query of the
  // browser is made again on a task of its own, which tells everyone who waits for it.
  void SendCallSupport(std::stop_token session);
  void TellCallSupport(const std::string& callSupport, std::size_t technicians, std::stop_token session);
  // "TRUE" or "FALSE"; none when the browser could not be asked. One query runs at a time.
  std::optional<std::string> BrowserCallSupport(std::stop_token session);
  void defaultBrowserCheck(const std::string& callSupport);
  // Opens `url` in the user's browser; returns when the opener ended or the session stopped.
  void handleUrl(const std::string& url);
  // The same for an address that holds secrets: the opener is given a forwarding page.
  void handleSecretUrl(const std::string& url);
  void OpenAndWait(const std::string& url, bool secret);
  // The end-of-session page: started, not waited for.
  void OpenPage(const std::string& url);
  std::expected<void, std::string> StartOpener(const std::string& url, desktop::DesktopLauncher::Ended onEnd);
  std::expected<void, std::string> StartForwardingOpener(const std::string& url, desktop::DesktopLauncher::Ended onEnd);
  bool ClaimClipboardFrame(const Message& message);
  void SetUpClipboard(const ConnectionSlot& slot);
  bool SessionApproved() const { return grantApproved_.load() || allowProtocols_.load(); }
  void QuickLaunchFailed(const std::string& program, const std::string& error);

  DesktopFactsStore desktop_;
  std::mutex browserQueryMu_;  // held while the browser is asked
  std::string url_;        // guarded by mu_
  std::string avCallUrl_;  // guarded by mu_
  std::shared_ptr<clipboard::xClip> xClip_;  // set once on the connection loop's task, under mu_

  // ---- File transfer ----
 public:
  // The UI's answers and requests, as the UI pipe delivers them: the answer to the viewers'
  // offers (the folder as the UI sends it, percent-encoded; runs on a task of its own), files
  // chosen to send ("<command> <encoded path>... <client id or -1>"; a folder first goes into an
  // archive), and "zip_folder" (always one archive). Archives are packed and offered on the
  // packing task, so that the UI's requests never wait for them. Before the first connection
  // they are dropped. An agent running as root reads the chosen paths, and receives into the
  // chosen folder, with the desktop user's file rights.
  void AnswerFileOffer(bool approved, const std::string& encodedFolder);
  void SendChosenFiles(const std::string& request);
  void SendFolderAsZip(const std::string& request);
  std::shared_ptr<filetransfer::FileTransfer> CurrentFileTransfer() const;

 private:
  bool HandleFileTransferMessage(const Message& message);
  std::shared_ptr<filetransfer::FileTransfer> StartFileTransfer(const ConnectionSlot& slot, std::stop_token session);
  void SendOffer(const std::string& request, filetransfer::SentPaths whose);
  // The packing task: packs the folders of each queued send request in turn and offers the
  // archive; the session's end stops a packing in progress.
  void PackFolders(std::stop_token session);

  queue::Channel<std::string> zipRequests_{4};  // send requests waiting for the packing task
  // The current connection's object (guarded by mu_); it hands its queued archives back to
  // archives_ (below, with the workers) when it goes.
  std::shared_ptr<filetransfer::FileTransfer> xFileTransfer_;

  // ---- Time-outs: the user-idle watcher and the viewer-absence count ----
 public:
  int IdleWatchersRunning() const { return idleWatcher_.Running(); }

 private:
  void isAgentAlone(std::stop_token session);
  void closeIdleRoutine();
  void StartIdleWatcher(std::stop_token session);
  AbsenceState Absence();

  queue::Channel<bool> noViewers_{1};
  queue::Channel<bool> closeIdleComputer_{1};
  std::atomic<bool> isAgentaloneComputerRunning_{false};
  std::atomic<int> idleTimeOut_{0};
  std::atomic<bool> idleWatchEnabled_{false};  // the last grant asked for a user-idle time-out

  // ---- Power actions, run-as-service, unattended setup and session reports ----
 public:
  void handlePower(const std::string& action);
  // The local user's answers: run as a service, restart, unattended setup.
  void createjson(const std::string& email);
  void createServiceJson();
  void handleVKSSetup(const std::string& address);
  // The agent version from the version file, or an empty version and what went wrong.
  std::pair<std::string, std::string> versionChecker() const;
  // One feature-usage report with the session's settings and the shared post counter.
  void ReportFeature(const std::string& id, const std::string& name);
  void handleMonitorData(const std::string& word);
  void handleSessionMonitoring();
  void handleMonitoring();

 private:
  std::string HandOverRecord(bool restart, const std::string& email) const;

  params::SessionMonitoring monitoring_;  // guarded by mu_
  std::atomic<int> postCount_{2};
  std::atomic<bool> debianPackage_{false};  // the last unattended-setup request named a Debian package

  // ---- Workers, last: they stop first when the agent goes, while all the above still exists ----
  desktop::QuickLauncher quickLaunch_{[this](const std::string& program, const std::string& error) {
                                QuickLaunchFailed(program, error);
                              },
                              kMaxToolsRunning, timing_.userFilesKept};
  // The page openers. Before the task group: the tasks that wait for an opener are joined while
  // the watcher that ends their wait still runs.
  desktop::DesktopLauncher openers_{kMaxOpenersRunning, timing_.userFilesKept};
  // The archives of folders being sent.
  FolderArchives archives_;
  // Joined first when the agent goes away, while everything the tasks use still exists.
  TaskGroup tasks_;
  // After the task group: the watchers are let go before the tasks they may have started are
  // joined, and start none afterwards.
  IdleWatcherSlot idleWatcher_;
};

}  // namespace rc::agent
