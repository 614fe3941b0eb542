// The send side: a request from the local user becomes an offer to a viewer and a batch in that
// viewer's queue; the sender task sends each accepted batch in parts, three ahead of the
// viewer's acknowledgements, and never waits for a viewer without end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "internal/commonutils/desktop_user/desktop_user.hpp"
#include "internal/commonutils/files/base_name.hpp"
#include "internal/commonutils/files/errno_text.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/pkg/filetransfer/xfiletransfer.hpp"
#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/sys/queue/select.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::filetransfer {

using protocol::fields::Int32At;
using protocol::fields::Words;

namespace {
constexpr const char* kLoopTag = "fileTransfer::initiateFileTransfer::";
constexpr const char* kSendTag = "RemoteControlAgent::transferFile::";
constexpr const char* kRequestTag = "RemoteControlAgent::Tandor::";
// Paths beyond this count in one request are never read or offered.
constexpr std::size_t kMaxPaths = 10000;
// Ids are drawn from this many values, so a request gets at most this many distinct ids.
constexpr int kIdRange = 10000;

// Distinct file ids for the files of one request: 10024 plus a value below 10000.
std::vector<int> DistinctFileIds(std::size_t n) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::mt19937_64 gen(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::vector<int> all(kIdRange);
  std::iota(all.begin(), all.end(), 0);
  n = std::min<std::size_t>(n, all.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, all.size() - 1);
    std::swap(all[i], all[pick(gen)]);
  }
  std::vector<int> ids(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  for (int& id : ids) id += 10024;
  return ids;
}

template <class T>
void Drain(queue::Channel<T>& ch) {
  while (ch.try_recv()) {
  }
}

}  // namespace

// The last word is the client id, and "-1" stands for the default client; "SEND p1 p2 -1" offers
// p1 and p2 to defaultClientId.
std::string xFileTransfer::HandleFileTransfer(const std::string& request, const std::string& defaultClientId,
                                              SentPaths whose) {
  auto w = Words(request);
  // A command word, at least one path and the client id.
  if (w.size() < 3) {
    logger::Println(kRequestTag, std::string(" send request lacks a word "), logger::Outside(request));
    return "";
  }
  std::string clientId(w.back());
  if (clientId == "-1") {
    logger::Println(kRequestTag, std::string(" file transfer initiated from ui"));
    clientId = defaultClientId;
  }
  logger::Println(kRequestTag, std::string("initiating file transfer for"), logger::Outside(defaultClientId));
  return ftInitiateFileTransfer(request, clientId, whose);
}

// Words 1 through size-2 are encoded paths; each one readable as a regular file becomes one offer
// line and one entry of the batch, keyed by its id.
std::string xFileTransfer::ftInitiateFileTransfer(const std::string& request, const std::string& clientId,
                                                  SentPaths whose) {
  auto w = Words(request);
  if (w.size() < 3) return "";
  // Read as the user who chose them could, at the offer and again when each is sent: the desktop
  // user, while that user's session is on the display served.
  const commonutils::desktop_user::DesktopRights reader =
      whose == SentPaths::AgentsOwn
          ? commonutils::desktop_user::DesktopRights(std::nullopt)
          : commonutils::desktop_user::DesktopUserOnDisplay();
  if (!reader) logger::Println(kRequestTag, std::string(" no desktop user to read for, no path offered "), reader.error());
  // With no reader, no path is read, and the offer holds no file lines.
  const std::size_t count = reader ? std::min(w.size() - 2, kMaxPaths) : 0;
  // Ids are taken by path position, so a path that is left out leaves its id unused.
  const std::vector<int> ids = DistinctFileIds(count);
  Batch batch;
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    auto path = utils::UrlDecoder(w[i + 1]);
    if (!path) {
      logger::Println(kRequestTag, std::string(" Error While decoding file "), path.error());
      continue;
    }
    // Non-blocking, so that a FIFO named here cannot hold the caller.
    const auto fd = commonutils::desktop_user::OpenAsUser(reader, *path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!fd) {
      logger::Println(kRequestTag, std::string(" leaving out a path that cannot be read "), logger::Outside(*path),
                      fd.error());
      continue;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FileTransferSender f;
    f.Path = *path;
    f.Name = commonutils::files::BaseName(*path);
    f.Fid = ids[i];
    f.Size = st.st_size;
    // Rounds up: a file of kPartSize + 1 bytes has 2 parts, and an empty file has none.
    f.Parts = (f.Size + kPartSize - 1) / kPartSize;
    f.ClientId = clientId;
    f.Reader = *reader;
    lines += fmt::format("FT PERMIT FILE {} {} {} {}\n", clientId, f.Fid, f.Size, PathSegmentEscape(f.Name));
    batch.emplace(f.Fid, std::move(f));
  }
  bool lost = false;
  {
    std::lock_guard lock(mu_);
    auto& q = fileSenderMap_[clientId];
    // The viewer's queue is made on first use, holding up to kBatchesPerViewer batches and handing
    // them out through a channel of one.
    if (!q) q = std::make_shared<ViewerQueue>(kBatchesPerViewer, std::make_shared<queue::Channel<Batch>>(1));
    if (q->size() >= kBatchesPerViewer) {
      lost = true;
    } else {
      // Recorded so that ReleaseQueuedArchives can still release them if the batch is never sent.
      for (const auto& [id, f] : batch) offeredPaths_.insert(f.Path);
      q->Push(batch);
    }
  }
  // A dropped batch's paths go straight to the deletion callback, after the lock is released.
  if (lost) {
    logger::Println(kLoopTag, std::string(" queue full, batch dropped for "), logger::Outside(clientId));
    if (deleteZipCallback_) {
      for (const auto& [id, f] : batch) deleteZipCallback_(f.Path);
    }
  }
  // The header's length is the byte count of the file lines, which sit between it and the trailer.
  return fmt::format("QB {} FT PERMIT {} 1 1 0 {}\n", lines.size(), clientId, lines.size()) + lines +
         fmt::format("QB END FT {} 1\n", clientId);
}

// Run once a batch is sent or withdrawn, so its paths are not released a second time.
void xFileTransfer::Forget(const Batch& batch) {
  std::lock_guard lock(mu_);
  for (const auto& [id, f] : batch) offeredPaths_.erase(f.Path);
}

// The fifth word of "FWD FT PERMIT CANCEL <id> ..." is the id; the queues are copied under mu_,
// and Remove runs with mu_ released.
void xFileTransfer::handleRemode(std::string_view text) {
  logger::Println("fileTransfer::HandleMessage::", std::string("deleting file "), logger::Outside(text));
  const auto fid = Int32At(text, 4);
  if (!fid) return;
  std::vector<std::shared_ptr<ViewerQueue>> queues;
  {
    std::lock_guard lock(mu_);
    for (const auto& [client, q] : fileSenderMap_) queues.push_back(q);
  }
  std::vector<Batch> withdrawn;
  for (const auto& q : queues) {
    Batch removed;
    bool found = false;
    q->Remove(
        [&](std::span<const Batch> batches, const std::int64_t& id) -> std::pair<std::size_t, bool> {
          for (std::size_t i = 0; i < batches.size(); ++i) {
            if (batches[i].contains(static_cast<int>(id))) {
              logger::Println("fileTransfer::removeForWeb::", std::string("located file index "), id);
              removed = batches[i];
              found = true;
              return {i, false};
            }
          }
          return {0, true};
        },
        *fid);
    if (found) withdrawn.push_back(std::move(removed));
  }
  // Withdrawn batches lose their recorded paths before their archives are passed to the deletion
  // callback.
  for (const auto& batch : withdrawn) {
    Forget(batch);
    if (deleteZipCallback_) {
      for (const auto& [id, f] : batch) deleteZipCallback_(f.Path);
    }
  }
}

// With no lookup provided, no viewer counts as present.
bool xFileTransfer::ViewerPresent(const std::string& clientId) const {
  return technicians_ && technicians_(clientId).has_value();
}

// Each client id received moves at most one batch of that viewer's queue into its channel and
// sends it; a stop makes recv return empty and ends the loop.
void xFileTransfer::SenderLoop(std::stop_token st) {
  logger::Println(kLoopTag, std::string("starting file loop"));
  while (!st.stop_requested()) {
    auto clientId = initiateFT_.recv(st);
    if (!clientId) break;
    std::shared_ptr<ViewerQueue> q;
    {
      std::lock_guard lock(mu_);
      if (auto it = fileSenderMap_.find(*clientId); it != fileSenderMap_.end()) q = it->second;
    }
    if (!q) {
      logger::Println(kLoopTag, std::string("unable to get Queue"));
      continue;
    }
    logger::Println(kLoopTag, std::string("got queue"));
    q->TryPop();
    auto batch = q->OutputChannel->try_recv();
    if (!batch) continue;
    SendBatch(*batch, st);
    Forget(*batch);
  }
}

// After each file, sent or not, its path goes to the deletion callback; a stop request returns
// before the files still left.
void xFileTransfer::SendBatch(const Batch& batch, std::stop_token st) {
  for (const auto& [id, file] : batch) {
    if (st.stop_requested()) return;
    logger::Println(kLoopTag, std::string("Sending File "), id);
    auto tech = technicians_ ? technicians_(file.ClientId) : std::nullopt;
    if (!tech) {
      logger::Println(kLoopTag, std::string(" value not present in map "), logger::Outside(file.ClientId));
    } else {
      logger::Println(kLoopTag, std::string("file present in map"));
      bool go = true;
      if (tech->CTech == "HTML5_WS") {
        logger::Println(kLoopTag, std::string(" viewer is of type HTML5"));
        Drain(transferStart_);
        // No start signal can answer a line that did not go out: the connection is gone.
        go = conn_->WriteBytes(encoder_.FTTransferStart(file.ClientId, file.Fid, file.Size), nullptr).has_value();
        if (go) {
          logger::Println(kLoopTag, std::string("waiting to start transfer"));
          go = WaitForStart(file.ClientId, st);
        }
        if (go) logger::Println(kLoopTag, std::string("Transfer Start received"));
      } else {
        logger::Println(kLoopTag, std::string("Viewer is type ACTIVEX or Mobile"));
      }
      if (go) transferFile(file, st);
    }
    if (deleteZipCallback_) deleteZipCallback_(file.Path);
  }
}

// Waits in slices of presencePoll, checking between slices that the viewer is still present, until
// viewerWait has passed; with a viewerWait of 60s and a presencePoll of 5s, the viewer is checked
// up to 12 times.
bool xFileTransfer::WaitForStart(const std::string& clientId, std::stop_token st) {
  const auto deadline = queue::Clock::now() + options_.viewerWait;
  for (;;) {
    const auto until = std::min(deadline, queue::Clock::now() + options_.presencePoll);
    if (transferStart_.recv(st, until)) return true;
    if (st.stop_requested()) return false;
    if (queue::Clock::now() >= deadline || !ViewerPresent(clientId)) {
      logger::Println(kLoopTag, std::string(" no start signal from the viewer, file given up"));
      return false;
    }
  }
}

// An ACK counts only when its fifth word equals p, the count of parts sent; a NACK with a count
// from 0 to sent moves p back to it, so the sender resends from the part after that one.
xFileTransfer::WaitEnd xFileTransfer::WaitForViewer(const std::string& clientId, std::int64_t& p, std::int64_t sent,
                                                    std::stop_token st) {
  const auto deadline = queue::Clock::now() + options_.viewerWait;
  std::optional<WaitEnd> end;
  queue::Select sel;
  sel.on(fileACK_, [&](std::string ack) {
    if (Int32At(ack, 4) == p) end = WaitEnd::Go;
  });
  sel.on(fileNACK_, [&](std::string nack) {
    const std::int64_t keep = Int32At(nack, 4).value_or(0);
    if (keep < 0 || keep > sent) {
      logger::Println(kSendTag, std::string(" negative acknowledgement out of range "), logger::Outside(nack));
      return;
    }
    p = keep;
    Drain(fileNACK_);
    end = WaitEnd::Rewind;
  });
  while (!end) {
    const auto until = std::min(deadline, queue::Clock::now() + options_.presencePoll);
    const auto r = sel.wait(st, until);
    if (r == queue::SelectResult::Stopped || st.stop_requested()) return WaitEnd::Stopped;
    // The handlers run inside wait, so end may already be set here.
    if (end) break;
    if (queue::Clock::now() >= deadline) {
      logger::Println(kSendTag, std::string(" no acknowledgement from the viewer, file given up"));
      return WaitEnd::GaveUp;
    }
    if (!ViewerPresent(clientId)) {
      logger::Println(kSendTag, std::string(" viewer left, file given up"));
      return WaitEnd::GaveUp;
    }
  }
  return *end;
}

// The file is opened again as its reader and measured anew, so parts follow its size now, not the
// size offered.
void xFileTransfer::transferFile(const FileTransferSender& file, std::stop_token st) {
  logger::Println(kSendTag, std::string(" starting file transfer"));
  const auto fd = commonutils::desktop_user::OpenAsUser(file.Reader, file.Path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) logger::Println(kSendTag, std::string(" file cannot be read "), fd.error());
  struct stat info {};
  if (!fd || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    logger::Println(kSendTag, std::string(" closing file send"));
    return;
  }
  Drain(fileACK_);
  Drain(fileNACK_);
  const std::int64_t size = info.st_size;
  const std::int64_t total = (size + kPartSize - 1) / kPartSize;
  const std::string trailer = fmt::format("QB END FT {} 1\n", file.Fid);
  std::string frame;
  frame.reserve(128 + static_cast<std::size_t>(kPartSize) + trailer.size());
  std::int64_t sent = 0;
  for (std::int64_t p = 0; p < total;) {
    // After every third part the sender stops until the viewer answers: once parts 1 to 3 are out,
    // p is 3 and it waits for an ACK carrying 3.
    if (p > 0 && p % 3 == 0) {
      const WaitEnd w = WaitForViewer(file.ClientId, p, sent, st);
      // A rewind can leave p at or past total; the loop then ends.
      if (w == WaitEnd::Stopped || w == WaitEnd::GaveUp || p >= total) break;
    }
    const std::int64_t offset = p * kPartSize;
    const std::int64_t length = std::min(kPartSize, size - offset);
    frame.clear();  // keeps its room: one buffer serves every part
    fmt::format_to(std::back_inserter(frame), "QB {} FT FB {} -1 {} {} {} {} {}\n", length, file.Fid, p + 1, total,
                   offset, length, file.ClientId);
    const std::size_t head = frame.size();
    // The data is read straight into the frame, behind the header.
    frame.resize(head + static_cast<std::size_t>(length));
    std::int64_t got = 0;
    std::string readError = "file shorter than offered";
    while (got < length) {
      // Reading at an explicit offset lets a rewind resend any part without seeking.
      const ssize_t n = ::pread(fd->get(), frame.data() + head + got, static_cast<std::size_t>(length - got), offset + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readError = commonutils::files::ErrnoText();
      if (n <= 0) break;
      got += n;
    }
    if (got < length) {
      logger::Println("RemoteControlAgent::SendFile::", std::string(" Error reading file contents "), readError);
      break;
    }
    frame += trailer;
    if (!conn_->WriteBytes(frame, nullptr)) break;  // the connection is gone
    ++p;
    // sent keeps its highest value after a rewind, so a later NACK may still name any part already
    // sent.
    sent = std::max(sent, p);
  }
  logger::Println(kSendTag, std::string(" closing file send"));
}

}  // namespace rc::filetransfer
