#include "remotecontrol/frame_joiner.hpp"

#include <algorithm>
#include <charconv>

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

void FrameJoiner::Flush(std::vector<Message>& out) {
  // The gathered bytes move into the message, which owns them from now on.
  if (!buffer_.empty()) out.push_back({std::move(buffer_), MessageType::Text});
  buffer_.clear();
  headerSeen_ = payloadTaken_ = false;
}

std::vector<Message> FrameJoiner::OnText(std::string_view text) {
  std::vector<Message> out;
  std::string_view rest = TrimSpace(text);
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    long long length = 0;
    if (line.size() >= 2 && line.starts_with("QB") && payloadTaken_) {
      buffer_.append(line);
      Flush(out);
    } else if (line.starts_with("QB") && AnnouncedLength(line, length)) {
      // A new header never joins an unfinished frame: what was gathered goes out on its own.
      Flush(out);
      // Room for the announced payload up front (bounded: the number comes from the peer).
      constexpr long long kMaxReserve = 64LL << 20;
      buffer_.reserve(line.size() + 64 + static_cast<std::size_t>(std::clamp(length, 0LL, kMaxReserve)));
      buffer_.append(line);
      buffer_.push_back('\n');
      headerSeen_ = true;
      announced_ = length;
    } else {
      Flush(out);
      out.push_back({std::string(line), MessageType::Text});
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<Message> FrameJoiner::OnBinary(std::string_view payload) {
  std::vector<Message> out;
  if (!headerSeen_) {
    out.push_back({std::string(payload), MessageType::Binary});
    return out;
  }
  if (announced_ >= static_cast<long long>(payload.size()) - 2) {
    buffer_.append(payload);
    buffer_.push_back('\n');
  }
  payloadTaken_ = true;
  headerSeen_ = false;
  return out;
}

}  // namespace rc::agent
