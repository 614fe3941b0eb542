#include "remotecontrol/frame_joiner.hpp"

#include <algorithm>
#include <charconv>

#include "internal/logger/logger.hpp"

namespace rc::agent {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The second blank-separated field of a "QB" line as a whole decimal number (sign allowed).
bool AnnouncedLength(std::string_view line, long long& length) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return false;
  std::string_view field = line.substr(first + 1);
  field = field.substr(0, field.find(' '));
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), length);
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

void FrameJoiner::Flush(const Sink& sink) {
  // The gathered bytes move into the message, which owns them from now on; the buffer starts
  // again empty, so no large allocation stays with the joiner.
  std::string gathered;
  gathered.swap(buffer_);
  headerSeen_ = payloadTaken_ = false;
  if (!gathered.empty()) sink({std::move(gathered), MessageType::Text});
}

void FrameJoiner::Reset() {
  std::string().swap(buffer_);
  headerSeen_ = payloadTaken_ = false;
  announced_ = 0;
}

void FrameJoiner::OnText(std::string_view text, const Sink& sink) {
  std::string_view rest = TrimSpace(text);
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    long long length = 0;
    if (line.size() >= 2 && line.starts_with("QB") && payloadTaken_ && Fits(line.size())) {
      buffer_.append(line);
      Flush(sink);
    } else if (line.starts_with("QB") && !payloadTaken_ && AnnouncedLength(line, length) &&
               line.size() + 1 <= kMaxJoinedFrameBytes) {
      // A new header never joins an unfinished frame: what was gathered goes out on its own.
      // Nothing is set aside for the announced length: the buffer grows with what arrives.
      Flush(sink);
      buffer_.append(line);
      buffer_.push_back('\n');
      headerSeen_ = true;
      announced_ = length;
    } else {
      Flush(sink);
      sink({std::string(line), MessageType::Text});
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

void FrameJoiner::OnBinary(std::string_view payload, const Sink& sink) {
  if (!headerSeen_) {
    sink({std::string(payload), MessageType::Binary});
    return;
  }
  if (announced_ >= static_cast<long long>(payload.size()) - 2) {
    if (Fits(payload.size() + 1)) {
      buffer_.reserve(buffer_.size() + payload.size() + 1);
      buffer_.append(payload);
      buffer_.push_back('\n');
    } else {
      logger::Println("RemoteControlAgent::startConnReader::", std::string(" frame payload too large, dropped "),
                      payload.size());
    }
  }
  payloadTaken_ = true;
  headerSeen_ = false;
}

std::vector<Message> FrameJoiner::OnText(std::string_view text) {
  std::vector<Message> out;
  OnText(text, [&out](Message m) { out.push_back(std::move(m)); });
  return out;
}

std::vector<Message> FrameJoiner::OnBinary(std::string_view payload) {
  std::vector<Message> out;
  OnBinary(payload, [&out](Message m) { out.push_back(std::move(m)); });
  return out;
}

}  // namespace rc::agent
