#include "remotecontrol/frame_joiner.hpp"

#include <optional>

#include "internal/logger/logger.hpp"
#include "remotecontrol/protocol/fields.hpp"
#include "remotecontrol/protocol/frames.hpp"

namespace rc::agent {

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
  std::string_view rest = protocol::fields::TrimSpace(text);
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    std::optional<std::int64_t> length;
    if (line.size() >= 2 && line.starts_with("QB") && payloadTaken_ && Fits(line.size())) {
      buffer_.append(line);
      Flush(sink);
    } else if (!payloadTaken_ && (length = protocol::QbAnnouncedLength(line)) &&
               line.size() + 1 <= kMaxJoinedFrameBytes) {
      // A new header never joins an unfinished frame: what was gathered goes out on its own.
      // Nothing is set aside for the announced length: the buffer grows with what arrives.
      Flush(sink);
      buffer_.append(line);
      buffer_.push_back('\n');
      headerSeen_ = true;
      announced_ = *length;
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
  if (announced_ >= static_cast<std::int64_t>(payload.size()) - 2) {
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
