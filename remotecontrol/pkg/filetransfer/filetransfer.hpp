#pragma once
// File transfer over the gateway connection, both ways. A viewer offers files, the local user
// accepts them into a folder and the parts are written and acknowledged; the local user sends
// files to a viewer, which are offered, queued per viewer and sent in parts with flow control.
// One object serves one gateway connection; its sender task ends with it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/commonutils/commonutilities.hpp"
#include "internal/commonutils/user/session_paths.hpp"
#include "internal/commonutils/user/user_identity.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/conn/connection.hpp"
#include "remotecontrol/protocol/encoder.hpp"
#include "remotecontrol/protocol/parsers.hpp"

namespace rc::filetransfer {

// Every file travels in parts of this many bytes.
inline constexpr std::int64_t kPartSize = 40000;

// How many files one connection receives at once: each holds a descriptor until its last part.
// The first part of one more is answered as a refused offer.
inline constexpr std::size_t kMaxOpenReceptions = 16;

// How many offered files one connection keeps, awaiting the local user's answer or being
// received. Each further offered file is answered as a refused offer.
inline constexpr std::size_t kMaxPendingOffers = 256;

// One file a viewer offered: awaiting the local user's answer or being received.
struct FileTransferReciver {
  std::string FilePath;  // chosen folder + "/" + FileName once accepted
  std::string Folder;
  std::string SenderAttendeeID;
  std::string FileID;
  std::string Size;
  std::string FileName;
  std::string FileNameEncoded;
  std::string TotalParts = "1";
  int CurrentPart = -1;  // highest part written
  bool Write = true;
};

// One file to send to a viewer.
struct FileTransferSender {
  std::string Path;
  std::string Name;
  int Fid = 0;
  int LastSentPart = 0;
  std::int64_t Parts = 0;
  std::int64_t Size = 0;
  std::string ClientId;
  // Whose file rights `Path` is opened with when it is sent, as at the offer; none: the agent's own.
  std::optional<commonutils::user::UserIdentity> Reader;
};

// Whose the paths of a send request are, and so whose file rights they are read with.
enum class SentPaths {
  DesktopUsers,  // chosen on the desktop: read with the desktop user's rights, as that user could
  AgentsOwn,     // made by the agent itself (a folder's archive in its private folder)
};

// The durations and limits; tests shorten them.
struct Options {
  // How long the sender waits for a viewer's acknowledgement or start signal before it gives
  // the file up; a viewer that left is noticed within `presencePoll`.
  std::chrono::milliseconds viewerWait{std::chrono::minutes(2)};
  std::chrono::milliseconds presencePoll{std::chrono::milliseconds(500)};
  // Where the hidden files of receptions are entered as the session's; none: the process's own.
  commonutils::user::SessionPaths* sessionPaths = nullptr;
};

// The agent's technician table as the sender sees it: the record of a client id, if present.
using TechnicianLookup = std::function<std::optional<protocol::QSTandor>(const std::string& clientId)>;
// Removes a temporary folder archive when `path` names one; does nothing for other paths.
using ArchiveDelete = std::function<void(const std::string& path)>;

class FileTransfer {
 public:
  virtual ~FileTransfer() = default;

  // A send request from the UI: "<command> <encoded path>... <client id or -1>", its paths `whose`.
  // The offer frame to send to the gateway as one binary message; empty when the request lacks a
  // word. A path that cannot be read is left out of the offer.
  virtual std::string HandleFileTransfer(const std::string& request, const std::string& defaultClientId,
                                         SentPaths whose) = 0;
  // One gateway message, after the clipboard had its turn. Returns (code, claimed): code 1 when a
  // viewer asks the customer to send a file.
  virtual std::pair<int, bool> HandleMessage(std::string_view message, conn::MessageType type,
                                             const std::string& statusPipe,
                                             const commonutils::Commonutilities& common,
                                             logger::Log* audit) = 0;
  // The local user's answer to the offers still awaiting one.
  virtual void IsReceiveFilesApproved(bool approved, const std::string& folder) = 0;
  virtual std::string ftInitiateFileTransfer(const std::string& request, const std::string& clientId,
                                             SentPaths whose) = 0;
  virtual void sendFileDetailstoUI(std::vector<FileTransferReciver> files, const std::string& statusPipe,
                                   const commonutils::Commonutilities& common) = 0;
  // Ends the sender task and waits for it; partly received files are removed. Also done on
  // destruction.
  virtual void Stop() = 0;
};

// Starts the object's sender task, which ends when `stop` fires or Stop is called.
std::shared_ptr<FileTransfer> New(const protocol::RemoteEncoder& encoder, std::shared_ptr<conn::Connection> conn,
                                  std::stop_token stop, ArchiveDelete deleteZipCallback,
                                  TechnicianLookup technicians, Options options = {});

// The last component of a received file name, or nothing when it cannot name a file safely.
std::optional<std::string> SafeFileName(std::string_view decodedName);
// A name escaped as one URL path segment.
std::string PathSegmentEscape(std::string_view name);

}  // namespace rc::filetransfer
