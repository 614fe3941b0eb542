#include "testing/gateway/file_viewer.hpp"

#include <algorithm>
#include <sstream>

#include "testing/wait.hpp"

namespace rc::testing {

namespace {
// Size of every part but the last: part n starts at (n - 1) * 40000, so part 3 starts at 80000.
constexpr std::int64_t kPart = 40000;

// Splits on any whitespace; an empty or blank line gives no words.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Succeeds only when the whole string is a number, so "12x" fails; stoll throws on empty or
// out-of-range text, which is caught and reported as false.
bool ToInt(const std::string& s, std::int64_t& v) {
  try {
    std::size_t used = 0;
    v = std::stoll(s, &used);
    return used == s.size();
  } catch (...) {
    return false;
  }
}
}  // namespace

struct FileViewer::State {
  mutable std::mutex mu;
  bool autoAck = true;
  bool keepData = true;
  std::map<int, std::int64_t> sizes;
  std::map<int, std::int64_t> acked;
  std::function<void(int, std::int64_t)> onAck;
  std::function<void(const ReceivedMessage&)> onOther;

  // The callback is copied under the lock and called outside it, so it may call OnOther or OnAck,
  // which take the same mutex, without deadlocking.
  void Other(const ReceivedMessage& m) {
    std::function<void(const ReceivedMessage&)> call;
    {
      std::lock_guard lock(mu);
      call = onOther;
    }
    if (call) call(m);
  }
  // Advances only when the next number arrives, so parts 1, 2, 4, 3 leave it at 3.
  std::map<int, std::int64_t> contiguous;  // highest part number with every earlier one seen
  std::vector<std::vector<OfferedFile>> offers;
  std::vector<PartSeen> parts;
  std::map<int, std::string> data;
  std::vector<std::string> starts;
  std::vector<std::string> errors;

  // Polls `pred` under the lock until it holds or `limit` passed.
  template <class Pred>
  bool Await(std::chrono::milliseconds limit, Pred pred) const {
    return WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return pred();
        },
        limit);
  }

  // Callers already hold mu.
  void Error(std::string e) { errors.push_back(std::move(e)); }

  void OnMessage(StandInGateway& gw, const ReceivedMessage& m) {
    if (m.text) {
      const auto w = Split(m.payload);
      std::int64_t id = 0, part = 0;
      // An acknowledgement reads "FWD FT ACK id part ..."; only the highest part per file is kept,
      // so a late, smaller ack does not lower it.
      if (w.size() >= 5 && w[0] == "FWD" && w[1] == "FT" && w[2] == "ACK" && ToInt(w[3], id) && ToInt(w[4], part)) {
        std::function<void(int, std::int64_t)> call;
        {
          std::lock_guard lock(mu);
          auto& a = acked[static_cast<int>(id)];
          a = std::max(a, part);
          call = onAck;
        }
        // Called outside the lock for the same reason as in Other.
        if (call) call(static_cast<int>(id), part);
        return;
      }
      // Text that is not an acknowledgement goes to the other-message callback.
      return Other(m);
    }
    const std::string& b = m.payload;
    const std::size_t nl = b.find('\n');
    // A binary frame needs a first line ended by a newline and starting with "QB " or "FT ";
    // anything else goes to Other.
    if (nl == std::string::npos || !(b.starts_with("QB ") || b.starts_with("FT "))) return Other(m);
    const std::string first = b.substr(0, nl);
    const auto w = Split(first);
    std::lock_guard lock(mu);
    if (w.size() >= 4 && w[0] == "FT" && w[1] == "TRANSFER_START") {
      starts.push_back(first);
    } else if (w.size() >= 9 && w[0] == "QB" && w[2] == "FT" && w[3] == "PERMIT") {
      std::int64_t len = 0;
      // A length that runs past the frame records an error and drops the whole offer.
      if (!ToInt(w[1], len) || nl + 1 + static_cast<std::size_t>(len) > b.size()) return Error("offer: " + first);
      const std::string body = b.substr(nl + 1, static_cast<std::size_t>(len));
      const std::string trailer = b.substr(nl + 1 + static_cast<std::size_t>(len));
      // A wrong trailer is recorded, but the offer is still kept.
      if (trailer != "QB END FT " + w[4] + " 1\n") Error("offer trailer: " + trailer);
      std::vector<OfferedFile> files;
      std::istringstream in(body);
      for (std::string line; std::getline(in, line);) {
        const auto f = Split(line);
        std::int64_t id = 0, size = 0;
        // Each offer line must have seven words, with the client id, file id, size and escaped
        // name in words 3 to 6; a bad line is recorded and skipped.
        if (f.size() != 7 || f[0] != "FT" || f[1] != "PERMIT" || f[2] != "FILE" || !ToInt(f[4], id) ||
            !ToInt(f[5], size)) {
          Error("offer line: " + line);
          continue;
        }
        files.push_back({f[3], static_cast<int>(id), size, f[6]});
      }
      offers.push_back(std::move(files));
    } else if (w.size() == 11 && w[0] == "QB" && w[2] == "FT" && w[3] == "FB") {
      PartSeen p;
      std::int64_t len = 0, id = 0, length2 = 0;
      if (!ToInt(w[1], len) || !ToInt(w[4], id) || w[5] != "-1" || !ToInt(w[6], p.part) || !ToInt(w[7], p.total) ||
          !ToInt(w[8], p.offset) || !ToInt(w[9], length2) || len != length2 ||
          nl + 1 + static_cast<std::size_t>(len) > b.size()) {
        return Error("part header: " + first);
      }
      p.fileId = static_cast<int>(id);
      p.length = len;
      p.clientId = w[10];
      const std::string trailer = b.substr(nl + 1 + static_cast<std::size_t>(len));
      if (trailer != "QB END FT " + w[4] + " 1\n") Error("part trailer: " + trailer);
      // Part 3 must start at 80000 and lie within 1..total; a mismatch is only recorded, and the
      // part is still stored.
      if (p.offset != (p.part - 1) * kPart || p.part < 1 || p.part > p.total) Error("part numbers: " + first);
      if (auto& c = contiguous[p.fileId]; p.part == c + 1) c = p.part;
      auto& size = sizes[p.fileId];
      size = std::max(size, p.offset + len);
      if (keepData) {
        std::string& file = data[p.fileId];
        // A resent part overwrites; the file is what the parts say it is.
        if (file.size() < static_cast<std::size_t>(p.offset + len)) file.resize(static_cast<std::size_t>(p.offset + len));
        file.replace(static_cast<std::size_t>(p.offset), static_cast<std::size_t>(len), b, nl + 1,
                     static_cast<std::size_t>(len));
      }
      parts.push_back(p);
      // With 7 parts, acks go out after parts 3, 6 and 7, each claiming part * 40000 bytes.
      if (autoAck && (p.part % 3 == 0 || p.part == p.total)) {
        gw.SendText("FWD FT ACK " + w[4] + " " + std::to_string(p.part) + " " + std::to_string(p.part * kPart));
      }
    } else {
      return;
    }
  }
};

FileViewer::FileViewer(StandInGateway& gateway, bool autoAcknowledge, bool keepData)
    : gateway_(gateway), state_(std::make_shared<State>()) {
  state_->autoAck = autoAcknowledge;
  state_->keepData = keepData;
  // The lambda keeps State alive for as long as the gateway holds it.
  gateway_.OnMessage([state = state_, &gateway](const ReceivedMessage& m) { state->OnMessage(gateway, m); });
}

// An empty function clears the gateway's handler.
FileViewer::~FileViewer() { gateway_.OnMessage({}); }

std::vector<std::vector<OfferedFile>> FileViewer::Offers() const {
  std::lock_guard lock(state_->mu);
  return state_->offers;
}

bool FileViewer::WaitForOffers(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->Await(limit, [&] { return state_->offers.size() >= n; });
}

std::vector<PartSeen> FileViewer::Parts() const {
  std::lock_guard lock(state_->mu);
  return state_->parts;
}

bool FileViewer::WaitForParts(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->Await(limit, [&] { return state_->parts.size() >= n; });
}

std::string FileViewer::Data(int fileId) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->data.find(fileId);
  return it == state_->data.end() ? std::string() : it->second;
}

bool FileViewer::WaitForFile(int fileId, std::int64_t size, std::chrono::milliseconds limit) const {
  return state_->Await(limit, [&] {
    auto it = state_->sizes.find(fileId);
    if (it == state_->sizes.end() || it->second < size) return false;
    // Every part up to the last has arrived.
    auto c = state_->contiguous.find(fileId);
    // Sizes alone can grow from a late part, so the contiguous count must also cover `size`; for
    // 100000 bytes that means parts 1 to 3, since 3 * 40000 >= 100000.
    return c != state_->contiguous.end() && c->second * kPart >= size;
  });
}

bool FileViewer::WaitForAck(int fileId, std::int64_t part, std::chrono::milliseconds limit) const {
  return state_->Await(limit, [&] {
    auto it = state_->acked.find(fileId);
    return it != state_->acked.end() && it->second >= part;
  });
}

void FileViewer::OnOther(std::function<void(const ReceivedMessage&)> callback) {
  std::lock_guard lock(state_->mu);
  state_->onOther = std::move(callback);
}

void FileViewer::OnAck(std::function<void(int, std::int64_t)> callback) {
  std::lock_guard lock(state_->mu);
  state_->onAck = std::move(callback);
}

std::vector<std::string> FileViewer::StartLines() const {
  std::lock_guard lock(state_->mu);
  return state_->starts;
}

bool FileViewer::WaitForStartLines(std::size_t n, std::chrono::milliseconds limit) const {
  return state_->Await(limit, [&] { return state_->starts.size() >= n; });
}

std::vector<std::string> FileViewer::Errors() const {
  std::lock_guard lock(state_->mu);
  return state_->errors;
}

void FileViewer::Accept(const std::string& clientId) {
  // Sends a viewer frame with an empty body, framed by a header and trailer that carry the client
  // id.
  gateway_.SendViewerFrame("QB 0 FT ID " + clientId + " 1 1 0 0", "", "QB END FT " + clientId + " 1");
}

void FileViewer::Ack(int fileId, std::int64_t part) {
  // The byte count is part * 40000, the same as the automatic acks use.
  gateway_.SendText("FWD FT ACK " + std::to_string(fileId) + " " + std::to_string(part) + " " +
                    std::to_string(part * kPart));
}

void FileViewer::Nack(int fileId, std::int64_t keep) {
  gateway_.SendText("FWD FT NACK " + std::to_string(fileId) + " " + std::to_string(keep));
}

void FileViewer::StartSignal(const std::string& clientId, int fileId, std::int64_t size) {
  gateway_.SendText("FT TRANSFER_START " + clientId + " " + std::to_string(fileId) + " " + std::to_string(size));
}

void FileViewer::Cancel(int fileId, const std::string& name) {
  gateway_.SendText("FWD FT PERMIT CANCEL " + std::to_string(fileId) + " " + name);
}

}  // namespace rc::testing
