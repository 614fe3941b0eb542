#pragma once
// The one secure WebSocket connection to the gateway, as every component sees it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::conn {

// The kind of one WebSocket message: the numbers of the data opcodes.
enum class MessageType : int { Text = 1, Binary = 2 };

// The largest message the agent takes from the gateway. No legitimate message comes near it (file
// parts are 40,000 bytes, screen frames go the other way); a larger one closes the connection.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{32} << 20;

// What a read that ends after the connection was closed, and a write on a closed connection,
// report.
inline constexpr std::string_view kClosedWebsocket = "CLOSED_WEBSOCKET";

// The approval configuration record: the session key the local user approved. The agent core
// writes and reads its file.
struct TandorConfig {
  std::string Key;
};

// A caller's queue on which a close posts its cause without waiting.
using ErrorQueue = rc::queue::Channel<std::string>;

// One received message: its bytes and its kind. The reader task hands the same record, frames
// joined, to the connection loop.
struct Message {
  std::string message;
  MessageType messageType = MessageType::Text;
  bool operator==(const Message&) const = default;
};

struct ConnectionStats {
  std::int64_t sent = 0;
  std::int64_t received = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Closes once: the first call posts `cause` on `errors` (dropped when absent or full) and
  // drops the network connection without a WebSocket close message; later calls do nothing.
  virtual std::expected<void, std::string> Close(std::string cause, ErrorQueue* errors) = 0;
  // The bytes sent and received since the last call.
  virtual ConnectionStats GetConnectionStats() = 0;
  // The next message; only one task reads at a time.
  virtual std::expected<Message, std::string> ReadMessage() = 0;
  virtual void SetWSClose() = 0;
  // True until the first close or failed write.
  virtual bool WebsocketStatus() = 0;
  // A write on a closed connection sends nothing, counts nothing and reports kClosedWebsocket.
  virtual std::expected<void, std::string> WriteBytes(std::string_view data, ErrorQueue* errors) = 0;
  virtual std::expected<void, std::string> WriteString(std::string_view text, ErrorQueue* errors) = 0;
};

// Serialises every write, close, running flag and counter of every connection in the process,
// also across a replaced connection and its successor.
std::mutex& ConnectionLock();

struct Timeouts {
  std::chrono::milliseconds handshake{std::chrono::seconds(20)};
  std::chrono::milliseconds write{std::chrono::seconds(60)};
  std::chrono::milliseconds read{std::chrono::seconds(180)};
};

}  // namespace rc::conn
