// The desktop UI's requests: the reader of its request pipe, the dispatch of each line, and the
// UI's buttons.

#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/process/recover.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/log_tags.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/sys/queue/sleep.hpp"
#include "remotecontrol/ui_pipe.hpp"

namespace rc::agent {

namespace {

constexpr const char* kPipeReaderTag = "RemoteControlAgent::tandorStatusPipeReader::";
constexpr const char* kButtonTag = "RemoteControlAgent::handlePipeButtonClickMessage::";
// The product's web site, opened by the UI's settings button.
constexpr const char* kProductSite = "https://www.quvotandor.com/";

// The lines of a block; a block cut at the cap loses its last, incomplete line as well.
std::vector<std::string> BlockLines(UiBlock& block) {
  // block.dropped counts the bytes past the cap, and cutting at the last newline removes the
  // partial line. For example, "a\nb\npar" with dropped 5 becomes "a\nb", so SplitUiBlock yields
  // "a" and "b". A capped block with no newline at all is emptied.
  if (block.dropped > 0) {
    logger::Println(kPipeReaderTag, std::string(" block too long, dropped bytes "), static_cast<long long>(block.dropped));
    const auto end = block.text.rfind('\n');
    block.text.resize(end == std::string::npos ? 0 : end);
  }
  return SplitUiBlock(block.text);
}

}  // namespace

void RemoteControlAgent::tandorStatusPipeReader(std::stop_token session) {
  logger::Println(kPipeReaderTag, std::string("Infinite Cheacker Has Been started "));
  std::string lastRefusal;
  commonutils::files::UniqueFd fd;
  while (!session.stop_requested()) {
    // The pipe always has a reader from here on: a UI that writes while one block is being
    // handed over would otherwise lose what it wrote with the closed descriptor.
    auto opened = OpenTrustedFifo(Paths().uiToAgentPipe);
    // On a failed open, fd is reset to -1, which closes the previous descriptor, so no reader
    // holds the pipe while waiting to retry.
    fd.reset(opened ? *opened : -1);
    if (!opened) {
      // A refused pipe is reported once, not every second.
      if (!opened.error().missing && opened.error().why != lastRefusal) {
        logger::Println(kPipeReaderTag, std::string(" refusing request pipe "), Paths().uiToAgentPipe, opened.error().why);
      }
      // A missing pipe clears lastRefusal, so if the pipe later reappears and is refused, that
      // refusal is logged again. The same reason seen twice in a row stays silent.
      lastRefusal = opened.error().missing ? std::string() : opened.error().why;
      // This sleep lasts timing_.pipeRetry but ends early once the session is asked to stop.
      queue::SleepFor(timing_.pipeRetry, session);
      continue;
    }
    lastRefusal.clear();
    UiBlock block = ReadUiBlock(fd.get(), session);
    // A block that ended because of the session's stop is not dispatched; the loop exits instead.
    if (block.stopped) break;
    for (const auto& line : BlockLines(block)) {
      // Once the session stops, the remaining lines of the current block are skipped.
      if (session.stop_requested()) break;
      commonutils::process::RecoverWithLog("RemoteControlAgent::tandorStatusPipeReader", [&] { HandleUiLine(line); });
    }
  }
  fd.reset();
  logger::Println(kPipeReaderTag, std::string(" Stopping Tandor reader"));
}

// The parsers are tried in a fixed order and the first that accepts the line wins, so a line
// accepted by the button parser never reaches the dialog, monitor, chat, clipboard or zip parsers.
// "SendSessionDetails" is the only line matched as an exact string. A line no parser accepts is
// only logged.
void RemoteControlAgent::HandleUiLine(const std::string& line) {
  if (auto button = parser_.ParseButtonClick(line); button.ok) {
    logger::Println(kPipeReaderTag, std::string("button click message received "));
    handlePipeButtonClickMessage(button.first);
  } else if (auto answer = parser_.ParsePipeDialogResponse(line); answer.ok) {
    logger::Println(kPipeReaderTag, std::string("dialog response received "));
    handlePipeResponseMessage(answer.first);
  } else if (line == "SendSessionDetails") {
    logger::Println(kPipeReaderTag, std::string("session command received"));
    SendSessionDetails();
  } else if (auto monitor = parser_.ParsePipeMonitor(line); monitor.ok) {
    logger::Println(kPipeReaderTag, std::string("Monitor data message received"));
    handleMonitorData(monitor.first);
  } else if (auto chat = parser_.ParseChat(line); chat.ok) {
    logger::Println(kPipeReaderTag, std::string("chat  msssage received from agent "));
    // An empty chat text parses successfully but is not forwarded to the technician.
    if (chat.first.empty()) {
      logger::Println(kPipeReaderTag, std::string("Empty String received"));
      return;
    }
    WriteString(encoder_.ChatMessageProtocol(chat.first));
  } else if (auto clip = parser_.ParseClipboard(line); clip.ok) {
    logger::Println(kPipeReaderTag, std::string("Clipboard  msssage received from agent "));
    // Before the first connection there is no clipboard object: the line is dropped.
    if (auto clipboard = Clipboard()) clipboard->HandleMessageFromPipe(clip.first);
  } else if (auto zip = parser_.ParseZipFolder(line); zip.ok) {
    logger::Println(kPipeResponseTag, std::string("File to be sent has been received"),
                    logger::Outside(zip.first));
    SendFolderAsZip(zip.first);
  } else {
    logger::Println(kPipeReaderTag, std::string("unhandled message "), logger::Outside(line));
  }
}

// This copies the session settings and the technician name under mu_ and writes after releasing
// the lock. The name is sent only while nViewers_ counts at least one viewer.
void RemoteControlAgent::SendSessionDetails() {
  protocol::SessionSettings session;
  {
    std::lock_guard lock(mu_);
    session = sessionSettings_;
  }
  writeFeatureList(session);
  WriteUiLine(encoder_.PipeSessionStatus("Connected"));
  WriteUiLine(encoder_.PipeSessionKey(CurrentSettings().Key));
  if (nViewers_.load() > 0) {
    std::string name;
    {
      std::lock_guard lock(mu_);
      name = technicianName_;
    }
    constructNameMessage(name);
  }
}

// Every command is matched exactly except swapScreen, which needs only the prefix and takes its
// key from field 1. A missing or empty key sends nothing. Texts that match no branch are ignored.
void RemoteControlAgent::handlePipeButtonClickMessage(const std::string& text) {
  commonutils::process::RecoverWithLog("pipeHandling::handlePipeButtonClickMessage", [&] {
    if (text == "start") {
      ResumeByUser();
    } else if (text.starts_with("swapScreen")) {
      logger::Println(kButtonTag, std::string("Swap comand found "));
      if (auto key = protocol::fields::At(text, 1); key && !key->empty()) handleSwap(std::string(*key));
    } else if (text == "stop") {
      StopByUser();
    } else if (text == "exit") {
      logger::Println(kButtonTag, std::string("exit command found"));
      closeAgent("", "customer", "CUST_CLOSED");
    } else if (text == "settings") {
      logger::Println(kButtonTag, std::string("settings command found"));
      // handleUrl waits until the opener ends or the session stops, so it runs on a spawned task
      // and does not hold up the pipe reader.
      tasks_.Spawn([this] { handleUrl(kProductSite); });
    }
  });
}

// The unblocked state and sharing status 1 are sent before the resume check, so the viewer is told
// even when the screen writer is not running.
void RemoteControlAgent::ResumeByUser() {
  share_.isStopped = false;
  logger::Println(kButtonTag, std::string("start command found"));
  WriteString(encoder_.SessionBlocked(false));
  WriteString(encoder_.SharingStatus(1));
  const int status = share_.screenSharingStatus.load();
  // A resume is signalled only when the writer runs and sharing is paused or user-stopped.
  // try_send does not block, and a full channel is logged as a failure.
  if (share_.imgWriterRunning.load() && (status == kSharingPaused || status == kSharingStoppedByUser)) {
    if (share_.resumeScreenSharing.try_send(true)) {
      logger::Println(kButtonTag, std::string("screen sharing resumed"));
    } else {
      logger::Println(kButtonTag, std::string("unable to resume screen sharing"));
    }
  }
  logger::Println(kButtonTag, std::string("Screen Writing has been Resumed"));
  WriteUiLine(encoder_.PipeSessionStatus("Connected"));
}

// A running share is paused with the user-stopped reason, and a paused one only gets its status
// relabelled. Either way, ResumeByUser later resumes it. Any other status is left as it is, but
// the session is still reported as blocked.
void RemoteControlAgent::StopByUser() {
  share_.isStopped = true;
  logger::Println(kButtonTag, std::string("stop command found"));
  WriteUiLine(encoder_.PipeSessionStatus("disconnected"));
  switch (share_.screenSharingStatus.load()) {
    case kSharingRunning:
      logger::Println(kButtonTag, std::string(" screen sharing is not paused attempting to pause it "));
      if (share_.imgWriterRunning.load()) {
        if (share_.pauseScreenSharing.try_send(kSharingStoppedByUser)) {
          logger::Println(kButtonTag, std::string(" sent stop to screen writer "));
        } else {
          logger::Println(kButtonTag, std::string(" unable to send stop to screen writer "));
        }
      }
      break;
    case kSharingStoppedByUser:
      logger::Println(kButtonTag, std::string(" screen sharing is already stopped "));
      break;
    case kSharingPaused:
      share_.screenSharingStatus = kSharingStoppedByUser;
      logger::Println(kButtonTag, std::string(" screensharing is already paused setting status"));
      break;
  }
  WriteString(encoder_.SessionBlocked(true));
  logger::Println(kButtonTag, std::string("Screen Writing has been stopped"));
}

}  // namespace rc::agent
