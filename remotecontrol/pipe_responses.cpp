// The local user's answers to the UI's dialogs, and the UI's dialog rectangles.

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdint>

#include "internal/commonutils/files/file_writer.hpp"
#include "internal/commonutils/login/login_manager.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/approval_state.hpp"
#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/log_tags.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

namespace {

// This returns the field at index, or an empty string when there is no such field, so callers
// treat a missing argument like an empty one.
std::string Word(std::string_view text, std::size_t index) {
  auto w = protocol::fields::At(text, index);
  return w ? std::string(*w) : std::string();
}

// "Contains" answers look inside the answer's own word only: a path or a name among the
// arguments must never choose the answer.
bool FirstWordHas(std::string_view text, std::string_view word) {
  // For "FTAccept /home/x/FileName", only "FTAccept" is searched, so the folder cannot select the
  // FileName branch.
  return protocol::fields::At(text, 0)->find(word) != std::string_view::npos;
}

}  // namespace

// Audit lines are dropped when no audit log was opened at start.
void RemoteControlAgent::AuditLine(const std::string& text) {
  if (start_.audit) start_.audit->Println(text);
}

// The tests run in order and the first match wins, with exact strings and prefixes mixed. For
// example, any text beginning with "user" goes to SwapWithChosenTechnician before the
// controlApproved test. A text that matches nothing is ignored without a log line.
void RemoteControlAgent::handlePipeResponseMessage(const std::string& text) {
  if (text == "screenSharingApproved") {
    ApproveSession();
  } else if (text == "screenSharingDenied") {
    WriteString(encoder_.SharingStatus(2));
    // A denial sends sharing status 2 and then a stop line carrying the customer-closed reason.
    WriteString("ATT STOP ME CUST_CLOSED\n");
    AuditLine("Session denied by customer");
  } else if (text == "swapRejected") {
    AuditLine("customer rejected swap screen");
    logger::Println(kPipeResponseTag, std::string("User Rejected Swap"));
    WriteString(encoder_.SwapScreen("REJECTED", "USER_REJECTED"));
  } else if (text.starts_with("user")) {
    SwapWithChosenTechnician(text);
  } else if (FirstWordHas(text, "controlApproved")) {
    const std::string viewer = Word(text, 1);
    // An approval without a viewer id in field 1 sends nothing.
    if (viewer.empty()) return;
    logger::Println(kPipeResponseTag, std::string("Controll transfer has been approved"));
    WriteString(encoder_.AllowControl(viewer, "ACCEPT"));
  } else if (text == "controlRefused") {
    logger::Println(kPipeResponseTag, std::string("Controll transfer has been rejected"));
    std::string viewer;
    {
      std::lock_guard lock(mu_);
      // The refusal carries no viewer, so it goes to the primary technician, whose id is read
      // under mu_.
      viewer = primaryTechnician_.CId;
    }
    WriteString(encoder_.AllowControl(viewer, "REJECT"));
  } else if (FirstWordHas(text, "FTAccept")) {
    const std::string folder = Word(text, 1);
    if (folder.empty()) return;
    logger::Println(kPipeResponseTag, std::string("File Transfer Has been accepted"));
    AnswerFileOffer(true, folder);
  } else if (FirstWordHas(text, "FTCancel")) {
    AuditLine("File transfer rejected");
    logger::Println(kPipeResponseTag, std::string("File Transfer Has been rejected"));
    AnswerFileOffer(false, "");
  } else if (FirstWordHas(text, "FileName")) {
    SendChosenFiles(text);
  } else if (text.starts_with("concentuser")) {
    auto line = encoder_.ResponseProtocol(text);
    if (!line) {
      logger::Println(kPipeResponseTag, std::string("error get parsed protocol "), line.error());
      return;
    }
    // The encoded answer is written on a spawned task, off the pipe reader.
    tasks_.Spawn([this, line = *line] { WriteString(line); });
  } else if (text.starts_with("rasApproved")) {
    logger::Println(kPipeResponseTag, std::string("user has approved to run as service"));
    // The report waits for the report server: it runs with the hand-over, off the reader.
    tasks_.Spawn([this] {
      ReportFeature("3", "run_as_service");
      createjson(start_.options.email);
    });
  } else if (text == "AVAccept") {
    logger::Println(kPipeResponseTag, std::string(" User approved audio video call"));
    auto line = encoder_.AvCallResponse("ANSWERED");
    if (!line) return;
    std::string page;
    {
      std::lock_guard lock(mu_);
      page = avCallUrl_;
    }
    tasks_.Spawn([this, line = *line] { WriteString(line); });
    logger::Println(kPipeResponseTag, std::string(" url is "), logger::Outside(page));
    tasks_.Spawn([this, page] { handleUrl(page); });
  } else if (text == "AVReject") {
    logger::Println(kPipeResponseTag, std::string(" User rejected audio video call"));
    if (auto line = encoder_.AvCallResponse("REJECTED")) tasks_.Spawn([this, line = *line] { WriteString(line); });
  } else if (text == "rebootInitiated") {
    RestartConfirmed();
  } else if (text == "rebootCanceled") {
    logger::Println(kPipeResponseTag, std::string(" User rejected system reboot"));
  } else if (text.starts_with("vksConfigureApproved")) {
    const std::string package = Word(text, 1);
    // Without a package name in field 1, nothing is sent, not even a status.
    if (package.empty()) return;
    logger::Println(kPipeResponseTag, std::string("User approved to configure vks"));
    WriteString(encoder_.EncodeConfigureVksStatus("ACCEPTED"));
    tasks_.Spawn([this, package] { handleVKSSetup(package); });
  } else if (text.starts_with("vksConfigureRejected")) {
    logger::Println(kPipeResponseTag, std::string(" User rejected to configure vks"));
    WriteString(encoder_.EncodeConfigureVksStatus("DENIED"));
  } else if (text.starts_with("dialog_position")) {
    logger::Println(kPipeResponseTag, std::string("received dialog position"));
    // Dialog rectangles reach the input handler only when one exists; otherwise they are dropped.
    if (auto input = CurrentInput()) input->AddActiveDialog(text);
  } else if (text.starts_with("delete_dialog")) {
    logger::Println(kPipeResponseTag, std::string("deleting dialog position "), logger::Outside(text));
    if (auto input = CurrentInput()) input->DeleteActiveDialog(text);
  }
}

// This writes the approval config holding the session key, reports sharing status 1, signals the
// sharing channel without blocking and sets allowProtocols_. A failed write is logged, but the
// approval still goes ahead.
void RemoteControlAgent::ApproveSession() {
  const commonutils::SettingsJson settings = CurrentSettings();
  // The path is built from applicationPath with the per-user layout, not taken from
  // Paths().approvalConfig.
  const std::string config = start_.options.applicationPath + "/.quvotandor/QuvoTandor/bin/tandor.conf";
  // It holds the session key: written only along folders that no link and no other user can redirect.
  if (auto err = commonutils::files::WriteFileAtomicInTrustedFolders(config, ApprovalConfigText(settings.Key)); !err.empty()) {
    logger::Println("CommonUtils::WriteFile::", std::string(" error writing file "), err);
  }
  WriteString(encoder_.SharingStatus(1));
  share_.sharingStatus.try_send(true);
  allowProtocols_ = true;
  logger::Println(kPipeResponseTag, std::string("Session has been approved"));
  AuditLine("Session approved by customer");
}

void RemoteControlAgent::AddTechnicianLocked(const protocol::QSTandor& r) {
  // insert_or_assign updates a known technician in place, and only a new id is appended. This
  // keeps technicianOrder_ in join order with no duplicates.
  if (technicians_.insert_or_assign(r.CId, r).second) technicianOrder_.push_back(r.CId);
}

bool RemoteControlAgent::RemoveTechnicianLocked(const std::string& id) {
  // The id is erased from both containers. The result is false for an unknown id, and the order is
  // then left untouched.
  if (technicians_.erase(id) == 0) return false;
  std::erase(technicianOrder_, id);
  return true;
}

// The UI numbers the technicians from 1 in the order they joined.
void RemoteControlAgent::SwapWithChosenTechnician(const std::string& text) {
  const std::string word = Word(text, 1);
  if (word.empty()) return;
  AuditLine("customer approved swap screen");
  logger::Println(kPipeResponseTag, std::string("User approved swapscreen"));
  std::int64_t n = 0;
  // The whole word must parse as the number. "2" gives 2, while "2a", "+2" and out-of-range values
  // are rejected.
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size()) {
    logger::Println(kPipeResponseTag, std::string(" error parsing int "), std::string("not a number: ") + logger::Outside(word));
    return;
  }
  std::string viewer;
  {
    std::lock_guard lock(techMu_);
    // The range check runs under techMu_. With three technicians, 1 picks the first to join, and 0
    // or 4 sends nothing.
    if (n < 1 || n > static_cast<std::int64_t>(technicianOrder_.size())) return;
    viewer = technicianOrder_[static_cast<std::size_t>(n - 1)];
  }
  WriteString(encoder_.SwapScreen("INITIATED", viewer));
}

// The order is: reboot initiated, connection down, service json, lost-reason line, then the
// restart request. This way the peer receives the reason before the machine is restarted.
void RemoteControlAgent::RestartConfirmed() {
  logger::Println(kPipeResponseTag, std::string("User accepted system reboot"));
  WriteString(encoder_.RebootProtocol("INITIATED"));
  logger::Println(kPipeResponseTag, std::string("sending FWD LOST REASON REBOOT"));
  WriteString("ATT CONN DOWN");
  createServiceJson();
  WriteString("FWD CONN_LOST_REASON TECH_REBOOT\n");
  commonutils::login::PcRestart("Reboot");
}

}  // namespace rc::agent
