#pragma once
// The file-transfer object's inside, shared by its receive and send halves.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "remotecontrol/pkg/filetransfer/chosen_folder.hpp"
#include "remotecontrol/pkg/filetransfer/filetransfer.hpp"
#include "remotecontrol/sys/queue/channel.hpp"
#include "remotecontrol/sys/queue/queue.hpp"

namespace rc::filetransfer {

// File id → file, every file of one send request.
using Batch = std::map<int, FileTransferSender>;
using ViewerQueue = queue::Queue<Batch>;

inline constexpr std::size_t kBatchesPerViewer = 10;

// A file being received: the table entry and what only the receive side keeps.
struct Reception {
  FileTransferReciver file;
  bool answered = false;  // the local user has answered its offer
  bool complete = false;  // every part written; kept to acknowledge repeats
  // The chosen folder as opened at the answer, however its path was written or leads now;
  // none once the file is complete.
  std::shared_ptr<const ChosenFolder> folder;
  std::int64_t written = 0;
  // While parts arrive they go to this file of the folder, which takes the file's name only
  // once the last part is written; none when there is none.
  std::optional<PartsFile> parts;
};

class xFileTransfer final : public FileTransfer {
 public:
  xFileTransfer(const protocol::RemoteEncoder& encoder, std::shared_ptr<conn::Connection> conn,
                ArchiveDelete deleteZip, TechnicianLookup technicians, Options options);
  ~xFileTransfer() override;

  void Start(std::stop_token stop);

  std::string HandleFileTransfer(const std::string& request, const std::string& defaultClientId,
                                 SentPaths whose) override;
  std::pair<int, bool> HandleMessage(std::string_view message, conn::MessageType type, const std::string& statusPipe,
                                     const commonutils::Commonutilities& common, logger::Log* audit) override;
  void IsReceiveFilesApproved(bool approved, const std::string& folder) override;
  std::string ftInitiateFileTransfer(const std::string& request, const std::string& clientId,
                                     SentPaths whose) override;
  void sendFileDetailstoUI(std::vector<FileTransferReciver> files, const std::string& statusPipe,
                           const commonutils::Commonutilities& common) override;
  void Stop() override;

 private:
  // Receive side.
  bool HandleOffer(std::string_view text, const std::string& statusPipe, const commonutils::Commonutilities& common);
  void HandlePart(std::string_view text, logger::Log* audit);
  void handleFileEnd(std::string_view trailer);
  void StopReception(std::string_view text);
  enum class PartEnd { Written, Lost, Refused };
  PartEnd WritePart(Reception& r, std::int64_t p, std::int64_t total, std::string_view data, logger::Log* audit);
  // The hidden file of its parts: made at the first part, given the file's name at the last.
  bool OpenTarget(Reception& r);
  std::string CloseTarget(Reception& r);
  bool FinishTarget(Reception& r);
  void DropReception(std::map<std::string, Reception>::iterator it);
  // Offered files not yet received whole; called with the lock held.
  std::size_t PendingOffers() const;

  // Send side.
  void handleRemode(std::string_view text);
  void SenderLoop(std::stop_token st);
  void SendBatch(const Batch& batch, std::stop_token st);
  enum class WaitEnd { Go, Rewind, Stopped, GaveUp };
  WaitEnd WaitForViewer(const std::string& clientId, std::int64_t& p, std::int64_t sent, std::stop_token st);
  bool WaitForStart(const std::string& clientId, std::stop_token st);
  bool ViewerPresent(const std::string& clientId) const;
  void transferFile(const FileTransferSender& file, std::stop_token st);
  void Forget(const Batch& batch);
  void ReleaseQueuedArchives();

  const protocol::RemoteEncoder& encoder_;
  const std::shared_ptr<conn::Connection> conn_;
  const ArchiveDelete deleteZipCallback_;
  const TechnicianLookup technicians_;
  const Options options_;

  std::mutex mu_;  // the tables and QbID; never held while sending or waiting
  std::map<std::string, Reception> fileReceiverMap_;
  std::size_t openReceptions_ = 0;  // receptions holding a descriptor
  std::map<std::string, std::shared_ptr<ViewerQueue>> fileSenderMap_;
  std::set<std::string> offeredPaths_;  // paths of queued batches, for archive clean-up
  std::string QbID_;

  queue::Channel<bool> transferStart_{10};
  queue::Channel<std::string> fileACK_{3};
  queue::Channel<std::string> fileNACK_{1};
  queue::Channel<std::string> initiateFT_{5};

  std::jthread sender_;
  std::optional<std::stop_callback<std::function<void()>>> stopLink_;
  std::once_flag stopped_;
};

}  // namespace rc::filetransfer
