// The object itself, the dispatch of every file-transfer message, and the receive side: offers
// from viewers, the local user's answer, parts written and acknowledged, the end and the stop.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "remotecontrol/pkg/filetransfer/xfiletransfer.hpp"
#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/protocol/frames.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::filetransfer {

using protocol::fields::FirstLine;
using protocol::fields::Words;

namespace {
constexpr const char* kTag = "fileTransfer::HandleMessage::";
constexpr const char* kApproveTag = "fileTransfer::IsReceiveFilesApproved::";
constexpr const char* kReceiveTag = "fileTransfer::receiveFile::";

// A joined frame from a viewer is known by the kind words of its header line, never by the same
// bytes somewhere in its payload.
bool HeaderKind(std::string_view text, std::string_view a, std::string_view b) {
  if (!text.starts_with("QB ")) return false;
  auto w = Words(FirstLine(text));
  return w.size() >= 4 && w[2] == a && w[3] == b;
}

template <class Int>
std::optional<Int> Number(std::string_view s) {
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string ErrnoText() { return std::strerror(errno); }

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> SafeFileName(std::string_view decodedName) {
  const std::size_t cut = decodedName.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? decodedName : decodedName.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return std::string(name);
}

std::string PathSegmentEscape(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("-_.~$&+:=@", c) != nullptr;
    if (keep && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { Close(); }

std::string Fd::Close() {
  if (fd_ < 0) return "";
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? std::string() : ErrnoText();
}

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

void xFileTransfer::Start(std::stop_token stop) {
  sender_ = std::jthread([this](std::stop_token st) { SenderLoop(st); });
  stopLink_.emplace(stop, [this] { sender_.request_stop(); });
}

void xFileTransfer::Stop() {
  std::call_once(stopped_, [this] {
    stopLink_.reset();
    sender_.request_stop();
    if (sender_.joinable()) sender_.join();
    {
      // A reception that did not finish leaves no partial file behind.
      std::lock_guard lock(mu_);
      for (auto it = fileReceiverMap_.begin(); it != fileReceiverMap_.end();) {
        auto next = std::next(it);
        DropReception(it, true);
        it = next;
      }
    }
    // Archives of batches that can no longer be sent go with the connection.
    ReleaseQueuedArchives();
  });
}

std::shared_ptr<FileTransfer> New(const protocol::RemoteEncoder& encoder, std::shared_ptr<conn::Connection> conn,
                                  std::stop_token stop, ArchiveDelete deleteZipCallback,
                                  TechnicianLookup technicians, Options options) {
  auto ft = std::make_shared<xFileTransfer>(encoder, std::move(conn), std::move(deleteZipCallback),
                                            std::move(technicians), options);
  ft->Start(stop);
  return ft;
}

std::pair<int, bool> xFileTransfer::HandleMessage(std::string_view text, conn::MessageType /*type*/,
                                                  const std::string& statusPipe,
                                                  const commonutils::Commonutilities& common, logger::Log* audit) {
  if (HandleOffer(text, statusPipe, common)) return {0, true};
  if (text.starts_with("FT PERMIT")) {
    logger::Println(kTag, std::string(" setting file QB_ID "));
    auto w = Words(text);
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
  if (HeaderKind(text, "FT", "ID")) {
    auto w = Words(FirstLine(text));
    if (w.size() >= 5) initiateFT_.try_send(std::string(w[4]));
    return {0, true};
  }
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
  if (text.starts_with("QB END FT ")) {
    handleFileEnd(text);
    return {0, true};
  }
  if (text.starts_with("FWD FT OPEN SEND_FILE")) return {1, true};
  if (text.starts_with("FWD FT PERMIT CANCEL")) {
    handleRemode(text);
    return {0, true};
  }
  return {0, false};
}

bool xFileTransfer::HandleOffer(std::string_view text, const std::string& statusPipe,
                                const commonutils::Commonutilities& common) {
  if (!HeaderKind(text, "FT", "PERMIT")) return false;
  std::vector<FileTransferReciver> offered;
  std::size_t start = 0;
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
      logger::Println(kTag, std::string(" refusing offered file name "), std::string(w[6]));
      continue;
    }
    FileTransferReciver f;
    f.SenderAttendeeID = std::string(w[3]);
    f.FileID = std::string(w[4]);
    f.Size = std::string(w[5]);
    f.FileName = *name;
    f.FileNameEncoded = std::string(w[6]);
    offered.push_back(std::move(f));
  }
  if (offered.empty()) return false;
  logger::Println(kTag, std::string(" received viewer file data "), std::string(text));
  sendFileDetailstoUI(std::move(offered), statusPipe, common);
  return true;
}

void xFileTransfer::sendFileDetailstoUI(std::vector<FileTransferReciver> files, const std::string& statusPipe,
                                        const commonutils::Commonutilities& common) {
  logger::Println(kTag, std::string(" sending file details to ui"));
  std::string prompt = "fileTransferReceive";
  {
    std::lock_guard lock(mu_);
    for (auto& f : files) {
      auto it = fileReceiverMap_.find(f.FileID);
      // An id already being received keeps its file: a repeated offer must not re-point it.
      if (it != fileReceiverMap_.end() && it->second.answered && !it->second.complete) {
        logger::Println(kTag, std::string(" file id already in transfer "), f.FileID);
        continue;
      }
      prompt += " " + f.FileNameEncoded;
      Reception r;
      r.file = std::move(f);
      const std::string id = r.file.FileID;
      if (it != fileReceiverMap_.end()) {
        it->second = std::move(r);
      } else {
        fileReceiverMap_.emplace(id, std::move(r));
      }
    }
  }
  if (prompt.size() > std::strlen("fileTransferReceive")) common.WritePipe(encoder_.PipeDialogPrompt(prompt), statusPipe);
}

void xFileTransfer::IsReceiveFilesApproved(bool approved, const std::string& folder) {
  if (approved && folder.empty()) {
    logger::Println(kApproveTag, std::string(" no folder chosen, refusing the offer"));
    approved = false;
  }
  std::vector<std::string> frames;
  std::vector<std::string> lines;
  std::string qbId;
  {
    std::lock_guard lock(mu_);
    qbId = QbID_;
    std::set<std::string> targets;
    for (const auto& [id, r] : fileReceiverMap_) {
      if (r.answered && !r.complete) targets.insert(r.file.FilePath);
    }
    for (auto it = fileReceiverMap_.begin(); it != fileReceiverMap_.end();) {
      Reception& r = it->second;
      if (r.answered) {
        ++it;
        continue;
      }
      const std::string target = folder + "/" + r.file.FileName;
      // Two offers of one name into one folder would write one file at once: the later waits
      // for nothing and is refused.
      if (approved && targets.insert(target).second) {
        r.file.FilePath = target;
        r.file.Folder = folder;
        r.answered = true;
        frames.push_back(fmt::format("FT ID FILE {} -1 {}", r.file.FileID, r.file.FileNameEncoded));
        logger::Println(kApproveTag, std::string("File Transfer Approved"));
        ++it;
      } else {
        lines.push_back(fmt::format("FWD FT PERMIT CANCEL {} {}\n", r.file.FileID, r.file.FileNameEncoded));
        logger::Println(kApproveTag, std::string("File Transfer Rejected"));
        it = fileReceiverMap_.erase(it);
      }
    }
  }
  for (const auto& payload : frames) conn_->WriteBytes(encoder_.FileTransfer(payload, qbId), nullptr);
  for (const auto& line : lines) conn_->WriteString(line, nullptr);
}

// Opens a fresh target for the first part: a file of that name is replaced, a link there is
// removed rather than followed.
bool xFileTransfer::OpenTarget(Reception& r) {
  r.out = Fd();
  Fd dir(::open(r.file.Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    logger::Println(kReceiveTag, std::string(" error opening file "), ErrnoText());
    return false;
  }
  struct stat st {};
  if (::fstatat(dir.get(), r.file.FileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    logger::Println(kReceiveTag, std::string(" file already exists deleting file"));
    ::unlinkat(dir.get(), r.file.FileName.c_str(), 0);
  }
  Fd out(::openat(dir.get(), r.file.FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) {
    logger::Println(kReceiveTag, std::string(" error opening file "), ErrnoText());
    return false;
  }
  r.out = std::move(out);
  r.created = true;
  return true;
}

void xFileTransfer::HandlePart(std::string_view text, logger::Log* audit) {
  auto w = Words(FirstLine(text));
  if (w.size() < 8) return;
  const std::string id(w[4]);
  const auto part = Number<std::int64_t>(w[6]);
  const auto total = Number<std::int64_t>(w[7]);
  const std::size_t nl = text.find('\n');
  if (!part || !total || *part < 1 || *part > *total || nl == std::string_view::npos) return;
  const auto announced = protocol::QbAnnouncedLength(FirstLine(text));
  if (!announced || *announced < 0) return;
  const auto length = static_cast<std::uint64_t>(*announced);
  const std::string_view rest = text.substr(nl + 1);
  // The announced length must end where the payload does: at the joint before the trailer, or
  // at the end of a frame whose trailer did not come. A short payload would otherwise take
  // trailer bytes for file data.
  if (rest.size() < length) return;
  if (rest.size() > length && (rest[length] != '\n' || (rest.size() > length + 1 && !rest.substr(length + 1).starts_with("QB END")))) {
    logger::Println(kReceiveTag, std::string(" part length does not match its data "), id);
    return;
  }
  const std::string_view data = rest.substr(0, length);
  const std::int64_t p = *part;

  bool acknowledge = false;
  {
    std::lock_guard lock(mu_);
    auto it = fileReceiverMap_.find(id);
    if (it == fileReceiverMap_.end()) return;
    Reception& r = it->second;
    if (!r.answered) {
      logger::Println(kReceiveTag, std::string(" part for a file not accepted "), id);
      return;
    }
    r.file.TotalParts = std::string(w[7]);
    const std::int64_t expected = std::max(r.file.CurrentPart, 0) + 1;
    if (p < expected) {
      r.file.Write = false;  // a repeat: acknowledged again, not appended again
      acknowledge = true;
    } else if (p > expected || r.complete) {
      logger::Println(kReceiveTag, std::string(" part out of order "), id, p);
      return;
    } else {
      r.file.Write = true;
      if (p == 1) {
        if (audit) audit->Println(std::string("received file "), r.file.FilePath);
        if (!OpenTarget(r)) return;
      }
      if (!r.out) return;
      const off_t before = ::lseek(r.out.get(), 0, SEEK_CUR);
      if (!WriteAll(r.out.get(), data)) {
        logger::Println(kReceiveTag, std::string(" error writing to file "), ErrnoText());
        // Not acknowledged: the viewer sends the part again onto the same length.
        if (before >= 0 && ::ftruncate(r.out.get(), before) == 0) ::lseek(r.out.get(), before, SEEK_SET);
        return;
      }
      r.file.CurrentPart = static_cast<int>(p);
      acknowledge = true;
      if (p == *total) {
        r.complete = true;
        if (auto err = r.out.Close(); !err.empty()) logger::Println(kReceiveTag, std::string(" error closing to file "), err);
      }
    }
  }
  if (acknowledge && (p % 3 == 0 || std::to_string(p) == std::string(w[7]))) {
    conn_->WriteString(fmt::format("FWD FT ACK {} {} {}\n", id, p, p * kPartSize), nullptr);
  }
  if (rest.size() > length) handleFileEnd(rest.substr(length + 1));
}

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

void xFileTransfer::DropReception(std::map<std::string, Reception>::iterator it, bool removeFile) {
  Reception& r = it->second;
  r.out.Close();
  if (removeFile && r.created && !r.complete) {
    if (::unlink(r.file.FilePath.c_str()) != 0 && errno != ENOENT) {
      logger::Println(kTag, std::string("error deleting file "), ErrnoText());
    }
  }
  fileReceiverMap_.erase(it);
}

void xFileTransfer::StopReception(std::string_view text) {
  logger::Println(kTag, std::string("checking file transfer receive"));
  auto w = Words(text);
  if (w.size() < 4) return;
  std::lock_guard lock(mu_);
  auto it = fileReceiverMap_.find(std::string(w[3]));
  if (it == fileReceiverMap_.end()) return;
  logger::Println(kTag, std::string("stopping file transfer receive"));
  DropReception(it, true);
}

}  // namespace rc::filetransfer
