#pragma once
// Joins the pieces of a viewer's framed payload as the gateway relays them (a text header line
// "QB <length> ...", one binary payload, a text trailer line "QB END ...") into one text message:
// header, "\n", payload, "\n", trailer. Other text arrives line by line; a binary message
// without a header passes unchanged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "remotecontrol/conn/connection.hpp"

namespace rc::agent {

using conn::Message;
using conn::MessageType;

// The most the joiner holds for one connection: header, payload and trailer of one frame. No
// frame of a viewer comes near it (file parts are 40,000 bytes); a piece that would take the
// frame past it is dropped with a log line.
inline constexpr std::size_t kMaxJoinedFrameBytes = std::size_t{32} << 20;

class FrameJoiner {
 public:
  using Sink = std::function<void(Message)>;
  // Hands the messages for one received text message to `sink`, in order, as they are made, so
  // a text of many lines never holds all of them at once.
  void OnText(std::string_view text, const Sink& sink);
  // The same for one received binary message.
  void OnBinary(std::string_view payload, const Sink& sink);
  // The same, gathered into a list.
  std::vector<Message> OnText(std::string_view text);
  std::vector<Message> OnBinary(std::string_view payload);
  // Forgets a frame in progress, as after a message that could not be handled.
  void Reset();

 private:
  void Flush(const Sink& sink);
  bool Fits(std::size_t more) const { return buffer_.size() + more <= kMaxJoinedFrameBytes; }

  std::string buffer_;
  bool headerSeen_ = false;
  bool payloadTaken_ = false;
  std::int64_t announced_ = 0;
};

}  // namespace rc::agent
