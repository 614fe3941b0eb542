// The technicians taking part in the session: arrivals and departures, the state a new viewer
// is sent, and the role change between the customer and a technician.

#include "internal/commonutils/display/display_env.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/protocol/desktop_env.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/roster_lines.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

namespace {

constexpr const char* kRosterTag = "RemoteControlAgent::handleQS::";
// How long the first technician waits for the desktop's facts while they are still being learnt
// (both commands have a limit of 10 s).
constexpr std::chrono::seconds kDesktopFactsWait{20};

std::string TrimmedCopy(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

// Only in UI mode: sends a TECH-NAME status line to the UI with the URL-encoded name, which is
// empty when the name cannot be encoded.
void RemoteControlAgent::constructNameMessage(const std::string& name) {
  if (!start_.uiMode) return;
  WriteUiLine(encoder_.PipeSessionStatus("TECH-NAME " + EncodedName(name)));
}

// Dispatches a technician record on CRole and State. A viewer coming UP is welcomed and a viewer
// going DOWN or LOST is removed; an AGENT coming UP sends the role-change line. Any other pair
// sends nothing from the branches. Outside UI mode every record then waits up to 20 s for the
// desktop facts and sends the desktop line, unless ViewerLeaves returned false.
void RemoteControlAgent::handleQS(protocol::QSTandor r, std::stop_token session) {
  bool describeDesktop = true;
  if (r.CRole == "VIEWER" && r.State == "UP") {
    ViewerArrives(r, session);
  } else if (r.CRole == "VIEWER" && (r.State == "DOWN" || r.State == "LOST")) {
    describeDesktop = ViewerLeaves(r);
  } else if (r.CRole == "AGENT" && r.State == "UP") {
    WriteString("ACT ROLE_CHANGE INITIATED " + r.CId + "\r\n");
  }
  // In UI mode the desktop line is never sent from here; otherwise Get blocks until the facts are
  // known, the wait runs out or the session stops.
  if (!describeDesktop || start_.uiMode) return;
  const DesktopFacts facts = desktop_.Get(session, kDesktopFactsWait);
  if (facts.deskEnvLine) {
    logger::Println("RemoteControlAgent::Start::", std::string(" sending desktop env:"),
                    logger::Outside(*facts.deskEnvLine));
    WriteString(*facts.deskEnvLine);
  } else {
    logger::Println("RemoteControlAgent::sendMonitorInfo::LOOP::",
                    std::string(" error generated at getting desktop environment "),
                    logger::Outside(facts.deskEnvLine.error()));
    // Perhaps the window manager was not up yet: learn again for the next technician.
    LearnDesktop(session);
  }
}

// Runs only when desktop_.Begin() agrees; the facts are then gathered on a task so the caller
// never waits here.
void RemoteControlAgent::LearnDesktop(std::stop_token session) {
  if (!desktop_.Begin()) return;
  tasks_.Spawn([this, session] {
    DesktopFacts facts;
    bool done = false;
    // Each round learns call support (not on linux-arm) and the desktop line (not in UI mode), and
    // stores them. It tells every technician who was waiting, and repeats until the store reports
    // done or the session stops.
    do {
      if (start_.arguments.osType != "linux-arm") {
        const std::optional<std::string> answer = BrowserCallSupport(session);
        // A missing browser answer is passed on as "FALSE" but recorded as not known, so the store
        // can tell it from a real answer.
        facts.callSupport = answer.value_or("FALSE");
        facts.callSupportKnown = answer.has_value();
      }
      if (!start_.uiMode) {
        const commonutils::display::DisplayEnv display = commonutils::display::ProcessDisplayEnv().Get();
        facts.deskEnvLine =
            protocol::GetDesktopEnv(display.display, display.xauthority, session, common_.Tools.bash);
      }
      std::size_t waiting = 0;
      // Finish fills `waiting` with how many technicians wait for the answer; TellCallSupport then
      // sends one check per waiting technician.
      done = desktop_.Finish(facts, waiting);
      TellCallSupport(facts.callSupport, waiting, session);
    } while (!done && !session.stop_requested());
  });
}

void RemoteControlAgent::SendCallSupport(std::stop_token session) {
  // A known answer is sent at once. Otherwise this technician is told only when `now.ask` is set,
  // by a task that queries the browser itself.
  const DesktopFactsStore::CallSupportNow now = desktop_.CallSupportFor(session, kDesktopFactsWait);
  if (now.answer) {
    defaultBrowserCheck(*now.answer);
    return;
  }
  // Otherwise the query under way tells this technician.
  if (!now.ask) return;
  tasks_.Spawn([this, session] {
    const std::optional<std::string> answer = BrowserCallSupport(session);
    const std::string callSupport = answer.value_or("FALSE");
    // Answered stores the result and gives the count of technicians to tell, this one included or
    // not as the store decides.
    TellCallSupport(callSupport, desktop_.Answered(callSupport, answer.has_value()), session);
  });
}

// Sends defaultBrowserCheck once per technician; zero sends nothing, and a stop request ends the
// loop early.
void RemoteControlAgent::TellCallSupport(const std::string& callSupport, std::size_t technicians,
                                         std::stop_token session) {
  for (std::size_t i = 0; i < technicians && !session.stop_requested(); ++i) defaultBrowserCheck(callSupport);
}

// Welcomes a new viewer. It snapshots the shared settings under mu_ and adds the record under
// techMu_, then writes the welcome lines with no lock held: call support or the ARM notice,
// monitors, sharing on, not blocked, quality, app settings, general settings and service mode.
// After that it stops the idle routine, updates the count, starts or resumes sharing and tells the
// UI.
void RemoteControlAgent::ViewerArrives(const protocol::QSTandor& r, std::stop_token session) {
  logger::Println(kRosterTag, std::string(" technician connected"));
  std::vector<screen::Monitor> monitors;
  std::vector<protocol::Notifications> notifications;
  std::string quality;
  std::string general;
  {
    std::lock_guard lock(mu_);
    auto& stamps = monitoring_.TimeStamps;
    // Ok makes M8 a one-time stamp: only the first arrival while it is unset records the seconds
    // from L1 until now.
    if (!stamps.Ok) {
      stamps.M8 = params::SecondsBetween(stamps.L1, params::Now());
      stamps.Ok = true;
    }
    // Copies, so the lines below are built and written without holding mu_.
    monitors = currentMonitor_;
    notifications = notifications_;
    quality = currentColorQuality_;
    general = generalSettings_;
  }
  {
    std::lock_guard lock(techMu_);
    AddTechnicianLocked(r);
  }
  if (start_.arguments.osType != "linux-arm") {
    logger::Println(kRosterTag, std::string(" system is type amd"));
    SendCallSupport(session);
  } else {
    logger::Println(kRosterTag, std::string(" system is type arm disable audio video call"));
    WriteString("FWD OS_TYPE ARM\r\n");
  }

  if (auto refresh = encoder_.MonitorRefreshDetails(monitors); !refresh) {
    logger::Println(kRosterTag, std::string(" error encoding monitor refresh details "), refresh.error());
  } else {
    WriteString(*refresh);
  }
  WriteString(encoder_.SharingStatus(1));
  WriteString(encoder_.SessionBlocked(false));
  WriteString(encoder_.ImageQuality(quality));
  if (auto settings = encoder_.AgentSettings(notifications); !settings) {
    logger::Println(kRosterTag, std::string(" error encoding appsettings "), settings.error());
  } else {
    WriteString(*settings);
  }
  // Forwarded as it stands, but only when it holds more than whitespace; an empty or blank value
  // sends no line.
  if (!TrimmedCopy(general).empty()) WriteString("FWD GENERAL_SETTINGS " + general + "\r\n");

  const std::string& mode = start_.options.sessionType;
  // Only these four session types send a service line: "normal" sends false and the other three
  // send true. Any other type sends none.
  if (mode == "ras" || mode == "Vks" || mode == "distara" || mode == "normal") {
    const bool service = mode != "normal";
    if (service) logger::Println(kRosterTag, std::string("Setting Mode as service"));
    WriteString(encoder_.ServiceStatus(service));
  }

  // Set when the last viewer left. This viewer's id is recorded, and the idle routine is closed
  // with its timeout zeroed so the session is not ended as idle.
  if (isAgentaloneComputerRunning_.load()) {
    {
      std::lock_guard lock(mu_);
      technicianClientID_ = r.CId;
    }
    logger::Println(kRosterTag, std::string(" viewer cout has increase re-setting timeout"));
    closeIdleRoutine();
    idleTimeOut_ = 0;
  }
  int count = 0;
  {
    std::lock_guard lock(techMu_);
    // The count is taken from the table under techMu_, so nViewers_ matches the table right after
    // this viewer was added.
    count = static_cast<int>(technicians_.size());
    nViewers_ = count;
  }
  logger::Println(kRosterTag, std::string("Viewer Count "), count);

  // While the writer runs, a full frame is requested, after resuming if paused; try_send drops a
  // request when the queue is full. Otherwise the sharing task starts unless an approval wait is
  // already on.
  if (share_.imgWriterRunning.load()) {
    logger::Println(kRosterTag, std::string(" sending full screen"));
    if (share_.screenSharingStatus.load() == kSharingPaused) {
      logger::Println(kRosterTag, std::string(" screen sharing is paused resuming it"));
      if (share_.resumeScreenSharing.try_send(true)) logger::Println(kRosterTag, std::string(" resumed screen sharing"));
    }
    if (share_.Queues().imgSendRes->try_send(true)) {
      logger::Println(kRosterTag, std::string(" sent fullscreen request on user connect"));
    }
  } else if (!waitingForApproval_.load()) {
    // One approval wait at a time: a burst of arrivals starts no task per line.
    tasks_.Spawn([this, r, session] { handleScreenSharing(r, session); });
  }
  WriteUiLine(ParticipantLine(encoder_, "participantsAdd", r.CName, r.CId));
}

// False when the table was empty, so nothing more is done for this record.
bool RemoteControlAgent::ViewerLeaves(const protocol::QSTandor& r) {
  logger::Println(kRosterTag, std::string(" technician disconnected"));
  bool known = false;
  int count = 0;
  {
    std::lock_guard lock(techMu_);
    if (technicians_.empty()) {
      logger::Println(kRosterTag, std::string(" no viewer has conneceted yet"));
      return false;
    }
    // Only a viewer in the table lowers the count: a DOWN and a LOST for the same viewer, or a
    // record for an unknown id, never take the count from a viewer who still watches.
    if (nViewers_.load() != 0 && RemoveTechnicianLocked(r.CId)) {
      known = true;
      nViewers_ = std::max(0, nViewers_.load() - 1);
    }
    count = nViewers_.load();
  }
  if (known) WriteUiLine(ParticipantLine(encoder_, "participantsDelete", r.CName, r.CId));
  // No one watches any more: a running share is paused if its writer runs, and the idle signal is
  // sent once. Example: with two viewers one leaves and count is 1, so nothing happens; when the
  // last leaves, count is 0.
  if (count < 1) {
    nViewers_ = 0;
    logger::Println(kRosterTag, std::string(" no viewer present closing screen sharing "));
    if (share_.screenSharingStatus.load() == kSharingRunning) {
      logger::Println(kRosterTag, std::string(" screen sharing is not paused attempting to pause it "));
      if (share_.imgWriterRunning.load()) {
        if (share_.pauseScreenSharing.try_send(kPauseNoViewers)) {
          logger::Println(kRosterTag, std::string(" sent stop to screen writer "));
        } else {
          logger::Println(kRosterTag, std::string(" unable to send stop to screen writer "));
        }
      }
    }
    if (noViewers_.try_send(true)) {
      logger::Println(kRosterTag, std::string(" idle session chaneel set"));
      // Set only when the idle signal was accepted, so the next arrival stops the idle routine.
      isAgentaloneComputerRunning_ = true;
    } else {
      logger::Println(kRosterTag, std::string(" idle session counter already initiated"));
    }
    logger::Println(kRosterTag, std::string("Viewer Count "), nViewers_.load());
  }
  return true;
}

// Only "exit" does anything: it closes the agent with the given reason and "CUST_CLOSED"; other
// actions are ignored.
void RemoteControlAgent::handleAtt(const std::string& action, const std::string& reason) {
  if (action != "exit") return;
  logger::Println("RemoteControlAgent::handleAtt:", std::string("Closing agent"));
  closeAgent(reason, "", "CUST_CLOSED");
}

// Opens the page that makes the customer a viewer, then sends "TURN_TO VIEWER" on exitAgent_. Only
// isDemo "false" builds the swap address from the settings; any other value reopens the stored
// url_ with the demo technician added.
void RemoteControlAgent::TurnToViewer() {
  constexpr const char* tag = "RemoteControlAgent::handleACT:";
  if (start_.arguments.isDemo == "false") {
    logger::Println(tag, std::string("Switching to Viewer"));
    const commonutils::SettingsJson s = CurrentSettings();
    // Every value is escaped on its own, so no value can add a parameter or change the page.
    // The address holds the session key and the AuthKey.
    handleSecretUrl("Https://" + s.WebServerName + "/tandor-swap?key=" + utils::QueryEscape(s.Key) +
                    "&email=" + utils::QueryEscape(start_.arguments.email) +
                    "&client_id=" + utils::QueryEscape(s.ClientID) + "&authkey=" + utils::QueryEscape(s.AuthKey) +
                    "&authtype=" + utils::QueryEscape(s.AuthType));
  } else {
    std::string url;
    {
      std::lock_guard lock(mu_);
      // url_ is shared, so it is copied under mu_ before use.
      url = url_;
    }
    handleUrl(url + "&isDemoTech=" + utils::QueryEscape(start_.arguments.demoTech));
  }
  // Sent only after the page opener returns; the send gives up when the session token is stopped.
  exitAgent_.send("TURN_TO VIEWER", session_.get_token());
}

// Dispatches role-change actions; a kind not listed here is ignored.
void RemoteControlAgent::handleACT(const std::string& kind, const std::string& argument) {
  constexpr const char* tag = "RemoteControlAgent::handleACT:";
  if (kind == "TURN_TO VIEWER") {
    // The customer takes the viewer's place: nothing the technicians send is injected any more.
    viewerInputStopped_ = true;
    WriteUiLine(encoder_.PipeSwap("swap"));
    // The page opener may take long; the session ends once it has finished.
    tasks_.Spawn([this] { TurnToViewer(); });
  } else if (kind == "REJECTED") {
    logger::Println(tag, std::string(" Technician rejected swap screen"));
    WriteUiLine(encoder_.PipeSwap("swapRejected"));
  } else if (kind == "REQUEST") {
    WriteUiLine(encoder_.PipeSwap("swap"));
    logger::Println(tag, std::string("Role Change Approved"));
    WriteString("ACT ROLE_CHANGE APPROVED " + argument + "\n");
  } else if (kind == "RoleChange") {
    // This task is the only reader of the queue: one pending signal already makes the loop
    // reconnect in the changed role, so a second one is dropped instead of waited for.
    if (!swapScreen_.try_send("SwapScreen")) logger::Println(tag, std::string(" role change already pending"));
  } else if (kind == "NO_SUPPORT") {
    WriteUiLine(encoder_.PipeSwap("notSupported"));
  }
}

// Starts a screen swap toward the technician with clientKey. It is refused in Vks sessions and
// when screen sharing is disabled. With exactly one viewer the prompt names that technician, who
// must be in the table. With any other count, including zero, a non-demo session sends the general
// prompt and a demo session tells the UI there are too many users.
void RemoteControlAgent::handleSwap(const std::string& clientKey) {
  constexpr const char* tag = "RemoteControlAgent::handleSwap::";
  if (start_.options.sessionType == "Vks") {
    logger::Println(tag, std::string("swap screen is disabled in vks session"));
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!sessionSettings_.FeatureList.IsScreenSharingEnabled) {
      logger::Println(tag, std::string(" swapScreen is not Allowed"));
      return;
    }
  }
  std::optional<protocol::QSTandor> technician;
  int viewers = 0;
  {
    std::lock_guard lock(techMu_);
    viewers = nViewers_.load();
    // The record is copied under techMu_ so it can be read after the lock is released.
    if (auto it = technicians_.find(clientKey); it != technicians_.end()) technician = it->second;
  }
  if (viewers == 1) {
    logger::Println(tag, std::string("initiating swap screen"));
    if (!technician) {
      logger::Println(tag, std::string(" no technician with that client key"));
      return;
    }
    WriteUiLine(SwapPromptLine(encoder_, technician->CName));
    WriteString(encoder_.SwapScreen("INITIATED", clientKey));
    return;
  }
  logger::Println(tag, std::string("number of viewers more than 1 "));
  // Here the count and clientKey are not checked against the table before INITIATED is sent.
  if (start_.arguments.isDemo != "true") {
    WriteUiLine(encoder_.PipeDialogPrompt("initswap"));
    WriteString(encoder_.SwapScreen("INITIATED", clientKey));
  } else {
    WriteUiLine(encoder_.PipeSwap("toManyUsers"));
  }
}

}  // namespace rc::agent
