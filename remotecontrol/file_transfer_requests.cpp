// The agent's side of file transfer: one file-transfer object per served connection, its claim
// of gateway messages, and the local user's answers and send requests from the UI.

#include <sys/stat.h>

#include <algorithm>

#include "internal/commonutils/desktop_user/desktop_user.hpp"
#include "internal/commonutils/process/recover.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/log_tags.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::agent {

namespace {
}  // namespace

// Builds a file-transfer object bound to the slot's connection and the session's stop token.
// Archives are deleted through archives_, and technicians are looked up by client ID. The object
// replaces any previous one under mu_; CurrentFileTransfer hands it out from then on.
std::shared_ptr<filetransfer::FileTransfer> RemoteControlAgent::StartFileTransfer(const ConnectionSlot& slot,
                                                                                 std::stop_token session) {
  // Returns a copy of the technician entry, so callers never hold techMu_. An unknown client ID
  // yields nullopt.
  auto lookup = [this](const std::string& clientId) -> std::optional<protocol::QSTandor> {
    std::lock_guard lock(techMu_);
    auto it = technicians_.find(clientId);
    if (it == technicians_.end()) return std::nullopt;
    return it->second;
  };
  auto ft = filetransfer::New(encoder_, slot.connection, session,
                              [this](const std::string& path) { archives_.DeleteFolderAsZip(path); }, lookup,
                              timing_.fileTransfer);
  std::lock_guard lock(mu_);
  xFileTransfer_ = ft;
  return ft;
}

// The returned copy keeps the object alive for the caller even if StartFileTransfer replaces it
// meanwhile.
std::shared_ptr<filetransfer::FileTransfer> RemoteControlAgent::CurrentFileTransfer() const {
  std::lock_guard lock(mu_);
  return xFileTransfer_;
}

// Returns false when there is no object or it does not claim the message, so handleString goes on
// to its own tests. Code 1 with at least five fields sends the fifth field to the UI: "a b c d x"
// prompts "fileTransfer x".
bool RemoteControlAgent::HandleFileTransferMessage(const Message& message) {
  const auto ft = CurrentFileTransfer();
  if (!ft) return false;
  const auto [code, claimed] =
      ft->HandleMessage(message.message, message.messageType, Paths().agentToUiPipe,
                        common_, start_.audit.get());
  if (!claimed) return false;
  if (code == 1 && protocol::fields::Count(message.message) >= 5) {
    const std::string argument(protocol::fields::At(message.message, 4).value_or(""));
    logger::Println(kHandleStringTag, std::string("File Send Command "), logger::Outside(argument));
    WriteUiLine(encoder_.PipeDialogPrompt("fileTransfer " + argument));
  }
  return true;
}

// A refusal skips decoding and passes an empty folder. An approval whose folder fails to decode is
// only logged, and the object is not told. The answer runs on tasks_, holding its own reference to
// the object, so the UI is not blocked.
void RemoteControlAgent::AnswerFileOffer(bool approved, const std::string& encodedFolder) {
  const auto ft = CurrentFileTransfer();
  if (!ft) return;
  std::string folder;
  if (approved) {
    auto decoded = utils::UrlDecoder(encodedFolder);
    if (!decoded) {
      logger::Println(kPipeResponseTag, std::string(" error decoding folder "), decoded.error());
      return;
    }
    folder = *decoded;
    logger::Println(kPipeResponseTag, std::string(" decoded path"), logger::Outside(folder));
  }
  tasks_.Spawn([ft, approved, folder] { ft->IsReceiveFilesApproved(approved, folder); });
}

// The client ID is copied under mu_. No object, or an empty frame from the handler, means nothing
// is sent. The connection is read at send time, not when the request arrived.
void RemoteControlAgent::SendOffer(const std::string& request, filetransfer::SentPaths whose) {
  const auto ft = CurrentFileTransfer();
  std::string clientId;
  {
    std::lock_guard lock(mu_);
    clientId = technicianClientID_;
  }
  const std::string frame = ft ? ft->HandleFileTransfer(request, clientId, whose) : std::string();
  if (frame.empty()) return;
  const ConnectionSlot slot = CurrentConnection();
  if (slot.connection) slot.connection->WriteBytes(frame, slot.errors.get());
}

// Needs at least three fields; field 1 is URL-decoded as the path. Folders go through the zip
// queue, and anything else is offered as a desktop user's path.
void RemoteControlAgent::SendChosenFiles(const std::string& request) {
  if (!CurrentFileTransfer() || protocol::fields::Count(request) < 3) return;
  auto first = common_.DecodeURL(std::string(protocol::fields::At(request, 1).value_or("")));
  if (!first) {
    logger::Println(kPipeResponseTag, std::string("file err"), first.error());
    return;
  }
  // Looked up as the desktop user could, while that user's session is on the display served: a
  // path that user cannot see is not sent.
  const auto st = commonutils::desktop_user::StatAsUser(commonutils::desktop_user::DesktopUserOnDisplay(), *first);
  if (!st) {
    logger::Println(kPipeResponseTag, std::string("file err"), st.error());
    return;
  }
  if (S_ISDIR(st->st_mode)) {
    SendFolderAsZip(request);
    return;
  }
  SendOffer(request, filetransfer::SentPaths::DesktopUsers);
}

void RemoteControlAgent::SendFolderAsZip(const std::string& request) {
  if (!CurrentFileTransfer()) return;
  // Packing gigabytes takes minutes: the UI's requests must not wait for it.
  if (!zipRequests_.try_send(request)) {
    logger::Println("", std::string("error zipping folder "), std::string("too many folders waiting"));
  }
}

// Takes queued requests one at a time until recv yields nothing. Each request runs inside
// RecoverWithLog, so one failure does not end the loop. ZipFolder returns the request rewritten to
// name the archive, and that request is what gets offered.
void RemoteControlAgent::PackFolders(std::stop_token session) {
  while (auto request = zipRequests_.recv(session)) {
    commonutils::process::RecoverWithLog("RemoteControlAgent::PackFolders", [&] {
      auto rewritten = archives_.ZipFolder(*request, session);
      if (!rewritten) {
        logger::Println("", std::string("error zipping folder "), rewritten.error());
        return;
      }
      // The archive lies in the agent's private folder, which the desktop user cannot enter.
      SendOffer(*rewritten, filetransfer::SentPaths::AgentsOwn);
      logger::Println("", std::string("sending folder as Zip"));
    });
  }
}

}  // namespace rc::agent
