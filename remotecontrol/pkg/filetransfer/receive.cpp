// The object itself, the dispatch of every file-transfer message, and the receive side: offers
// from viewers, the local user's answer, parts written and acknowledged, the end and the stop.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "internal/commonutils/desktop_user/desktop_user.hpp"
#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/files/write_all.hpp"
#include "internal/logger/outside_value.hpp"
#include "remotecontrol/pkg/filetransfer/xfiletransfer.hpp"
#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/protocol/frames.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::filetransfer {

using commonutils::files::ErrnoText;
using commonutils::files::UniqueFd;
using commonutils::files::WriteAll;
using logger::Outside;
using protocol::fields::FirstLine;
using protocol::fields::Words;
namespace fields = protocol::fields;

namespace {
constexpr const char* kTag = "fileTransfer::HandleMessage::";
constexpr const char* kApproveTag = "fileTransfer::IsReceiveFilesApproved::";
constexpr const char* kReceiveTag = "fileTransfer::receiveFile::";

// A joined frame from a viewer is known by the kind words of its header line, never by the same
// bytes somewhere in its payload.
bool HeaderKind(std::string_view text, std::string_view a, std::string_view b) {
  // A header line begins "QB <length> FT <kind> ...", so the third and fourth words carry the
  // kind; a part frame whose header reads "QB 512 FT FB 10031 ..." matches a = "FT", b = "FB".
  if (!text.starts_with("QB ")) return false;
  auto w = Words(FirstLine(text));
  return w.size() >= 4 && w[2] == a && w[3] == b;
}

// Closes now; the close's error text, empty on success.
std::string CloseNow(UniqueFd& fd) {
  // An empty holder counts as closed without error, so a reception that never opened a file closes
  // cleanly.
  if (!fd) return "";
  // The descriptor leaves the holder before close runs, so the holder is empty afterwards whatever
  // close returns; the error text is taken right after the failed call.
  return ::close(fd.release()) == 0 ? std::string() : ErrnoText();
}

// The refusal of an offered file; it also stops one being received.
std::string CancelLine(const FileTransferReciver& f) {
  // The line names the file by its id and its still-encoded name, exactly as the offer carried
  // them, and ends in a newline like every line written with WriteString here.
  return fmt::format("FWD FT PERMIT CANCEL {} {}\n", f.FileID, f.FileNameEncoded);
}

}  // namespace

// Only the last segment after either kind of slash is kept, so "a/b\\c.txt" gives "c.txt"; an
// empty name, "." or "..", or any byte below 0x20 or equal to 0x7f, gives nullopt.
std::optional<std::string> SafeFileName(std::string_view decodedName) {
  const std::size_t cut = decodedName.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? decodedName : decodedName.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return std::string(name);
}

// Letters, digits and the listed punctuation pass through unchanged; every other byte becomes '%'
// and two upper-case hex digits, so "a b" gives "a%20b".
std::string PathSegmentEscape(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("-_.~$&+:=@", c) != nullptr;
    // strchr also matches the terminating NUL of its set, so a zero byte would count as kept
    // without the c != 0 test.
    if (keep && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: 0xC3 gives "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Only stores its parts; nothing runs until Start, which New calls.
xFileTransfer::xFileTransfer(const protocol::RemoteEncoder& encoder, std::shared_ptr<conn::Connection> conn,
                             ArchiveDelete deleteZip, TechnicianLookup technicians, Options options)
    : encoder_(encoder),
      conn_(std::move(conn)),
      deleteZipCallback_(std::move(deleteZip)),
      technicians_(std::move(technicians)),
      options_(options) {}

xFileTransfer::~xFileTransfer() {
  Stop();
  ReleaseQueuedArchives();  // requests queued after the stop leave nothing behind either
}

// The set is swapped out under the lock and the callback runs after it is released, so a slow
// callback does not hold mu_, and each queued path is handed over once.
void xFileTransfer::ReleaseQueuedArchives() {
  std::set<std::string> queued;
  {
    std::lock_guard lock(mu_);
    queued.swap(offeredPaths_);
  }
  if (deleteZipCallback_) {
    for (const auto& path : queued) deleteZipCallback_(path);
  }
}

// The sender thread exists before the link is made, so the outer token always has a thread to
// stop; if that token is already stopped, std::stop_callback runs the request at once inside
// emplace.
void xFileTransfer::Start(std::stop_token stop) {
  sender_ = std::jthread([this](std::stop_token st) { SenderLoop(st); });
  stopLink_.emplace(stop, [this] { sender_.request_stop(); });
}

void xFileTransfer::Stop() {
  // call_once makes every later Stop, including the destructor's, do nothing. The link goes first
  // so the outer token cannot reach sender_ while it is joined, and the join comes before the map
  // is swept so the sender task is no longer running.
  std::call_once(stopped_, [this] {
    stopLink_.reset();
    sender_.request_stop();
    if (sender_.joinable()) sender_.join();
    {
      // A reception that did not finish leaves no partial file behind.
      std::lock_guard lock(mu_);
      while (!fileReceiverMap_.empty()) DropReception(fileReceiverMap_.begin());
    }
    // Archives of batches that can no longer be sent go with the connection.
    ReleaseQueuedArchives();
  });
}

// The caller always gets an object whose sender task is already running.
std::shared_ptr<FileTransfer> New(const protocol::RemoteEncoder& encoder, std::shared_ptr<conn::Connection> conn,
                                  std::stop_token stop, ArchiveDelete deleteZipCallback,
                                  TechnicianLookup technicians, Options options) {
  auto ft = std::make_shared<xFileTransfer>(encoder, std::move(conn), std::move(deleteZipCallback),
                                            std::move(technicians), options);
  ft->Start(stop);
  return ft;
}

// Returns a code and whether the text was recognised; the code is 1 only for an open-send-file
// request. An offer frame with no usable file line falls through to the later tests.
std::pair<int, bool> xFileTransfer::HandleMessage(std::string_view text, conn::MessageType /*type*/,
                                                  const std::string& statusPipe,
                                                  const commonutils::Commonutilities& common, logger::Log* audit) {
  if (HandleOffer(text, statusPipe, common)) return {0, true};
  if (text.starts_with("FT PERMIT")) {
    logger::Println(kTag, std::string(" setting file QB_ID "));
    auto w = Words(text);
    // The fifth word becomes QbID_, the id IsReceiveFilesApproved passes to encoder_.FileTransfer
    // for each acceptance frame.
    if (w.size() >= 5) {
      std::lock_guard lock(mu_);
      QbID_ = std::string(w[4]);
    }
    return {0, true};
  }
  if (HeaderKind(text, "FT", "FB")) {
    HandlePart(text, audit);
    return {0, true};
  }
  if (text.starts_with("FWD FT STOP")) {
    StopReception(text);
    return {0, true};
  }
  // The fifth header word names the viewer whose queue SenderLoop serves next.
  if (HeaderKind(text, "FT", "ID")) {
    auto w = Words(FirstLine(text));
    if (w.size() >= 5) initiateFT_.try_send(std::string(w[4]));
    return {0, true};
  }
  // ACK and NACK lines go whole to the sender task; WaitForViewer reads their fifth word.
  if (text.starts_with("FWD FT ACK")) {
    fileACK_.try_send(std::string(text));
    return {0, true};
  }
  if (text.starts_with("FWD FT NACK")) {
    fileNACK_.try_send(std::string(text));
    return {0, true};
  }
  if (text.starts_with("FT TRANSFER_START")) {
    transferStart_.try_send(true);
    return {0, true};
  }
  // A trailer that arrives in a frame of its own; HandlePart passes the trailer of a joined part
  // frame to the same method.
  if (text.starts_with("QB END FT ")) {
    handleFileEnd(text);
    return {0, true};
  }
  if (text.starts_with("FWD FT OPEN SEND_FILE")) return {1, true};
  // A cancel from the viewer withdraws a batch still queued to be sent to it.
  if (text.starts_with("FWD FT PERMIT CANCEL")) {
    handleRemode(text);
    return {0, true};
  }
  return {0, false};
}

// Each usable line reads "FT PERMIT FILE <sender> <id> <size> <encoded name>"; its name is decoded
// and reduced by SafeFileName before the file is kept.
bool xFileTransfer::HandleOffer(std::string_view text, const std::string& statusPipe,
                                const commonutils::Commonutilities& common) {
  if (!HeaderKind(text, "FT", "PERMIT")) return false;
  std::vector<FileTransferReciver> offered;
  std::size_t refused = 0;
  std::size_t start = 0;
  // The <= lets a last line without a newline be read; when the text ends in '\n', the final pass
  // reads an empty line and start moves past the end.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("FT PERMIT FILE")) continue;
    auto w = Words(line);
    if (w.size() < 7) continue;
    auto decoded = utils::UrlDecoder(w[6]);
    if (!decoded) continue;
    auto name = SafeFileName(*decoded);
    if (!name) {
      logger::Println(kTag, std::string(" refusing offered file name "), Outside(w[6]));
      continue;
    }
    FileTransferReciver f;
    f.SenderAttendeeID = std::string(w[3]);
    f.FileID = std::string(w[4]);
    f.Size = std::string(w[5]);
    f.FileName = *name;
    f.FileNameEncoded = std::string(w[6]);
    // Files past what the table keeps are refused as they are read, never held.
    if (offered.size() >= kMaxPendingOffers) {
      conn_->WriteString(CancelLine(f), nullptr);
      ++refused;
      continue;
    }
    offered.push_back(std::move(f));
  }
  // Returning false when nothing was usable leaves the text to HandleMessage's other tests.
  if (offered.empty()) return false;
  logger::Println(kTag, std::string(" received viewer file data "), Outside(text));
  if (refused > 0) logger::Println(kTag, std::string(" too many files offered, refused "), refused);
  sendFileDetailstoUI(std::move(offered), statusPipe, common);
  return true;
}

// Counts entries awaiting an answer and entries being received; the caller holds mu_.
std::size_t xFileTransfer::PendingOffers() const {
  return static_cast<std::size_t>(std::count_if(fileReceiverMap_.begin(), fileReceiverMap_.end(),
                                                [](const auto& entry) { return !entry.second.complete; }));
}

// Each accepted name is appended, still encoded, to "fileTransferReceive" to form one prompt for
// the local user, and its entry waits unanswered in the map.
void xFileTransfer::sendFileDetailstoUI(std::vector<FileTransferReciver> files, const std::string& statusPipe,
                                        const commonutils::Commonutilities& common) {
  logger::Println(kTag, std::string(" sending file details to ui"));
  std::string prompt = "fileTransferReceive";
  std::vector<std::string> refusals;
  {
    std::lock_guard lock(mu_);
    std::size_t pending = PendingOffers();
    for (auto& f : files) {
      auto it = fileReceiverMap_.find(f.FileID);
      // An id already being received keeps its file: a repeated offer must not re-point it.
      if (it != fileReceiverMap_.end() && it->second.answered && !it->second.complete) {
        logger::Println(kTag, std::string(" file id already in transfer "), Outside(f.FileID));
        continue;
      }
      // A file that replaces one still awaiting its answer takes no more room.
      const bool adds = it == fileReceiverMap_.end() || it->second.complete;
      // Once pending reaches kMaxPendingOffers, each new id is refused, while an id that replaces
      // an unanswered entry still goes through.
      if (adds && pending >= kMaxPendingOffers) {
        refusals.push_back(CancelLine(f));
        continue;
      }
      if (adds) ++pending;
      prompt += " " + f.FileNameEncoded;
      Reception r;
      r.file = std::move(f);
      const std::string id = r.file.FileID;
      if (it != fileReceiverMap_.end()) {
        // A replaced entry starts over unanswered with the new offer, including an entry whose
        // earlier file had completed.
        it->second = std::move(r);
      } else {
        fileReceiverMap_.emplace(id, std::move(r));
      }
    }
  }
  // The refusals are written after the lock is released, so no write happens while mu_ is held.
  if (!refusals.empty()) {
    logger::Println(kTag, std::string(" too many files offered, refused "), refusals.size());
    for (const auto& line : refusals) conn_->WriteString(line, nullptr);
  }
  // No prompt is written when every offered file was refused or skipped.
  if (prompt.size() > std::strlen("fileTransferReceive")) common.WritePipe(encoder_.PipeDialogPrompt(prompt), statusPipe);
}

// One answer settles every unanswered entry at once: all are accepted into the one folder, or all
// are refused.
void xFileTransfer::IsReceiveFilesApproved(bool approved, const std::string& folder) {
  if (approved && folder.empty()) {
    logger::Println(kApproveTag, std::string(" no folder chosen, refusing the offer"));
    approved = false;
  }
  // The folder itself, however its path is written, tells two receptions of one name apart.
  std::shared_ptr<const ChosenFolder> chosen;
  if (approved) {
    // Every file of this answer is made with the rights of the user it is received for: the
    // desktop user, while that user's session is on the display served.
    const auto user = commonutils::desktop_user::DesktopUserOnDisplay();
    if (!user) {
      logger::Println(kApproveTag, std::string(" no desktop user to receive for, refusing the offer "), user.error());
      approved = false;
    } else if (auto opened = OpenChosenFolder(folder, *user)) {
      chosen = std::make_shared<const ChosenFolder>(std::move(*opened));
    } else {
      logger::Println(kApproveTag, std::string(" error opening folder, refusing the offer "), opened.error());
      approved = false;
    }
  }
  std::vector<std::string> frames;
  std::vector<std::string> lines;
  std::string qbId;
  {
    std::lock_guard lock(mu_);
    qbId = QbID_;
    // Device, inode and name of every reception in progress; matching on the folder's identity
    // catches a folder reached through a differently written path.
    std::set<std::tuple<dev_t, ino_t, std::string>> targets;
    for (const auto& [id, r] : fileReceiverMap_) {
      // An answered entry always has a folder, since answered is set only where folder is.
      if (r.answered && !r.complete) targets.emplace(r.folder->dev, r.folder->ino, r.file.FileName);
    }
    for (auto it = fileReceiverMap_.begin(); it != fileReceiverMap_.end();) {
      Reception& r = it->second;
      if (r.answered) {
        ++it;
        continue;
      }
      // When approved is false, chosen is null, and the && keeps it from being used.
      const bool fits = approved && chosen->NameFits(r.file.FileName);
      if (approved && !fits) {
        logger::Println(kApproveTag, std::string(" file name too long for the folder "), Outside(r.file.FileID));
      }
      // Two offers of one name into one folder would write one file at once: the later waits
      // for nothing and is refused.
      if (fits && targets.emplace(chosen->dev, chosen->ino, r.file.FileName).second) {
        r.file.FilePath = folder + "/" + r.file.FileName;
        r.file.Folder = folder;
        r.folder = chosen;
        r.answered = true;
        // Each acceptance asks the viewer to send that file; the answer's folder applies to every
        // accepted file.
        frames.push_back(fmt::format("FT ID FILE {} -1 {}", r.file.FileID, r.file.FileNameEncoded));
        logger::Println(kApproveTag, std::string("File Transfer Approved"));
        ++it;
      } else {
        lines.push_back(CancelLine(r.file));
        logger::Println(kApproveTag, std::string("File Transfer Rejected"));
        it = fileReceiverMap_.erase(it);
      }
    }
  }
  // Frames and lines are sent after the lock is released, using the id copied under it.
  for (const auto& payload : frames) conn_->WriteBytes(encoder_.FileTransfer(payload, qbId), nullptr);
  for (const auto& line : lines) conn_->WriteString(line, nullptr);
}

// The caller holds mu_; each success adds one to openReceptions_, which CloseTarget takes back.
bool xFileTransfer::OpenTarget(Reception& r) {
  auto parts = MakePartsFile(commonutils::user::SessionPathsOr(options_.sessionPaths), *r.folder, r.file.FileName);
  if (!parts) {
    logger::Println(kReceiveTag, std::string(" error opening file "), parts.error());
    return false;
  }
  r.parts = std::move(*parts);
  ++openReceptions_;
  return true;
}

// Counts down only while a descriptor is open, so closing a reception twice counts it once.
std::string xFileTransfer::CloseTarget(Reception& r) {
  if (!r.parts || !r.parts->out) return "";
  --openReceptions_;
  return CloseNow(r.parts->out);
}

// On failure, parts stay set, so DropReception still deletes the parts file; after success it
// finds no parts and leaves the finished file.
bool xFileTransfer::FinishTarget(Reception& r) {
  if (auto err = CloseTarget(r); !err.empty()) {
    logger::Println(kReceiveTag, std::string(" error closing to file "), err);
    return false;
  }
  if (auto renamed = FinishPartsFile(*r.folder, *r.parts, r.file.FileName); !renamed) {
    logger::Println(kReceiveTag, std::string(" error renaming file "), renamed.error());
    return false;
  }
  r.parts.reset();
  return true;
}

// Written means acknowledge; Lost means neither acknowledge nor cancel, leaving room for a resend;
// Refused makes the caller cancel and drop the reception.
xFileTransfer::PartEnd xFileTransfer::WritePart(Reception& r, std::int64_t p, std::int64_t total,
                                                std::string_view data, logger::Log* audit) {
  r.file.Write = true;
  const auto offered = fields::Int64(r.file.Size);
  // A size that is not a number refuses every part; with Size "100" and 90 bytes written, a
  // 20-byte part exceeds the 10 left and is refused.
  if (!offered || static_cast<std::int64_t>(data.size()) > *offered - r.written) {
    logger::Println(kReceiveTag, std::string(" file grows past its offered size "), Outside(r.file.FileID));
    return PartEnd::Refused;
  }
  // Only the first part opens the target; a later part finding none open is Lost below.
  if (p == 1 && !r.parts) {
    if (openReceptions_ >= kMaxOpenReceptions) {
      logger::Println(kReceiveTag, std::string(" too many files being received, refusing "), Outside(r.file.FileID));
      return PartEnd::Refused;
    }
    // The viewer is told, or it would wait for an acknowledgement that never comes.
    if (!OpenTarget(r)) return PartEnd::Refused;
    if (audit) audit->Println(std::string("received file "), r.file.FilePath);
  }
  if (!r.parts || !r.parts->out) return PartEnd::Lost;
  const int out = r.parts->out.get();
  // Where the file stood before the write, so a failed write can be cut back to it.
  const off_t before = ::lseek(out, 0, SEEK_CUR);
  if (!WriteAll(out, data)) {
    logger::Println(kReceiveTag, std::string(" error writing to file "), ErrnoText());
    // Not acknowledged: the viewer sends the part again onto the same length.
    if (before >= 0 && ::ftruncate(out, before) == 0) ::lseek(out, before, SEEK_SET);
    return PartEnd::Lost;
  }
  r.written += static_cast<std::int64_t>(data.size());
  r.file.CurrentPart = static_cast<int>(p);
  // The last part closes the file and moves it to its final name.
  if (p == total) {
    if (!FinishTarget(r)) return PartEnd::Refused;
    r.complete = true;
    r.folder.reset();  // kept open no longer than needed
  }
  return PartEnd::Written;
}

// The header reads "QB <length> FT FB <id> -1 <part> <total> ...", so words four, six and seven
// give the id, the part and the total.
void xFileTransfer::HandlePart(std::string_view text, logger::Log* audit) {
  const auto frame = protocol::SplitJoinedFrame(text);
  if (!frame) return;
  auto w = Words(frame->header);
  if (w.size() < 8) return;
  const std::string id(w[4]);
  const auto part = fields::Int32(w[6]);
  const auto total = fields::Int32(w[7]);
  // Part numbers run from 1 to total; anything else is dropped unanswered.
  if (!part || !total || *part < 1 || *part > *total) return;
  const auto announced = protocol::QbAnnouncedLength(frame->header);
  if (!announced || *announced < 0) return;
  // The payload may hold up to two bytes more than announced, which are not the file's. One the
  // reader dropped as longer leaves nothing here, and the trailer is never taken for data.
  if (frame->payload.size() < static_cast<std::uint64_t>(*announced)) return;
  const std::string_view data = frame->payload.substr(0, static_cast<std::size_t>(*announced));
  const std::int64_t p = *part;

  bool acknowledge = false;
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    auto it = fileReceiverMap_.find(id);
    if (it == fileReceiverMap_.end()) return;
    Reception& r = it->second;
    if (!r.answered) {
      logger::Println(kReceiveTag, std::string(" part for a file not accepted "), Outside(id));
      return;
    }
    r.file.TotalParts = std::string(w[7]);
    // An entry whose CurrentPart is below 1 expects part 1; after part 3 was written, part 3 is
    // acknowledged again, part 5 dropped and part 4 written.
    const std::int64_t expected = std::max(r.file.CurrentPart, 0) + 1;
    if (p < expected) {
      r.file.Write = false;  // a repeat: acknowledged again, not appended again
      acknowledge = true;
    } else if (p > expected || r.complete) {
      logger::Println(kReceiveTag, std::string(" part out of order "), Outside(id), p);
      return;
    } else {
      switch (WritePart(r, p, *total, data, audit)) {
        case PartEnd::Written:
          acknowledge = true;
          break;
        case PartEnd::Lost:
          return;
        case PartEnd::Refused:
          refusal = CancelLine(r.file);
          DropReception(it);
          break;
      }
    }
  }
  if (!refusal.empty()) {
    conn_->WriteString(refusal, nullptr);
    return;
  }
  // Every third part and the last one are acknowledged, matching the sender's waits after parts 3,
  // 6, 9 and so on; for part 6 the reply carries 6 and 6 * kPartSize bytes.
  if (acknowledge && (p % 3 == 0 || std::to_string(p) == std::string(w[7]))) {
    conn_->WriteString(fmt::format("FWD FT ACK {} {} {}\n", id, p, p * kPartSize), nullptr);
  }
  // The trailer is read after the acknowledgement, so the entry of a file whose last part was just
  // written can be removed at once.
  handleFileEnd(frame->trailer);
}

// The trailer reads "QB END FT <id> <n>"; the entry goes only when n, stripped of a newline,
// equals the TotalParts text recorded from the parts.
void xFileTransfer::handleFileEnd(std::string_view trailer) {
  auto w = Words(trailer);
  if (w.size() < 5) return;
  std::string_view last = w[4];
  if (last.ends_with('\n')) last.remove_suffix(1);
  std::lock_guard lock(mu_);
  auto it = fileReceiverMap_.find(std::string(w[3]));
  if (it == fileReceiverMap_.end() || last != it->second.file.TotalParts) return;
  // The trailer of the last part ends the entry only when every part was written; a trailer
  // that overtakes a lost part leaves room for the resend.
  if (!it->second.complete) return;
  logger::Println(kTag, std::string("Final Part received Deleting file from map"));
  fileReceiverMap_.erase(it);
}

// The caller holds mu_, and the iterator is invalid afterwards; the open count drops before the
// parts file is deleted.
void xFileTransfer::DropReception(std::map<std::string, Reception>::iterator it) {
  Reception& r = it->second;
  CloseTarget(r);
  // Only the parts go: a file that had the name keeps it.
  if (r.parts) {
    if (auto dropped = DropPartsFile(*r.folder, *r.parts); !dropped) {
      logger::Println(kTag, std::string("error deleting file "), dropped.error());
    }
  }
  fileReceiverMap_.erase(it);
}

// The fourth word is the file id; an unknown id is ignored.
void xFileTransfer::StopReception(std::string_view text) {
  logger::Println(kTag, std::string("checking file transfer receive"));
  auto w = Words(text);
  if (w.size() < 4) return;
  std::lock_guard lock(mu_);
  auto it = fileReceiverMap_.find(std::string(w[3]));
  if (it == fileReceiverMap_.end()) return;
  logger::Println(kTag, std::string("stopping file transfer receive"));
  DropReception(it);
}

}  // namespace rc::filetransfer
