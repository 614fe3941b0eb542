#pragma once
// Joins the pieces of a viewer's framed payload as the gateway relays them (a text header line
// "QB <length> ...", one binary payload, a text trailer line "QB END ...") into one text message:
// header, "\n", payload, "\n", trailer. Other text arrives line by line; a binary message
// without a header passes unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rc::agent {

enum class MessageType : int { Text = 1, Binary = 2 };

struct Message {
  std::string message;
  MessageType messageType = MessageType::Text;
  bool operator==(const Message&) const = default;
};

class FrameJoiner {
 public:
  // The messages to hand to the dispatcher, in order, for one received text message.
  std::vector<Message> OnText(std::string_view text);
  // The same for one received binary message.
  std::vector<Message> OnBinary(std::string_view payload);

 private:
  void Flush(std::vector<Message>& out);

  std::string buffer_;
  bool headerSeen_ = false;
  bool payloadTaken_ = false;
  long long announced_ = 0;
};

}  // namespace rc::agent
