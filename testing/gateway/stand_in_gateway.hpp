#pragma once
// A loopback TLS WebSocket server that plays the gateway in tests. It deals in raw bytes only,
// so a wrong byte from the agent shows up as it is. It can answer the init message with a
// scripted reply, send viewer lines and viewer frames (header, payload and trailer as three
// messages), record every message the agent sends, refuse opening handshakes, stall, stop
// reading a session, and drop or reset the connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/wait.hpp"

namespace rc::testing {

struct GatewayOptions {
  enum class Cert { Trusted, WrongHost, Expired, Untrusted };
  Cert cert = Cert::Trusted;
  // Answer the first N opening handshakes with "503 Service Unavailable".
  int refuse_upgrades = 0;
  // Accept TCP connections and never answer on them.
  bool stall_tls = false;
  // Read the agent's messages; false leaves them in the socket, so large writes stall.
  bool read_messages = true;
  // Binary messages longer than this are recorded with an empty payload (the hook still sees
  // them whole), so that long transfers do not pile up in memory.
  std::size_t binary_record_limit = static_cast<std::size_t>(-1);
  // Sent as one text message when a text message beginning with "INIT" arrives (empty: none).
  std::string handshake_reply;
};

struct ReceivedMessage {
  bool text = false;
  std::string payload;
  int session = 0;  // which WebSocket session it came on, counted from 1
};

class StandInGateway {
 public:
  explicit StandInGateway(GatewayOptions options = {});
  ~StandInGateway();
  StandInGateway(const StandInGateway&) = delete;
  StandInGateway& operator=(const StandInGateway&) = delete;

  std::uint16_t port() const;
  // "wss://localhost:<port>/gateway"
  std::string Url() const;

  // Waits until `n` WebSocket sessions have been opened in total; false past `limit`.
  bool WaitForSessions(int n, std::chrono::milliseconds limit = kPatience);
  // Waits until `n` messages have arrived and returns all received so far (fewer past `limit`).
  std::vector<ReceivedMessage> WaitForMessages(std::size_t n,
                                               std::chrono::milliseconds limit = kPatience);
  std::vector<ReceivedMessage> Received() const;
  // Waits until a message that `match` accepts has arrived (also one that came before the call)
  // and returns the first such message; nothing past `limit`.
  std::optional<ReceivedMessage> WaitForMatch(std::function<bool(const ReceivedMessage&)> match,
                                              std::chrono::milliseconds limit = kPatience);
  // Called on the gateway's I/O thread for every message of the agent, just before it is
  // recorded, so a viewer can answer at once (SendText from inside is fine). It must not block: the next
  // message waits for it. An empty function removes it.
  using MessageHook = std::function<void(const ReceivedMessage&)>;
  void OnMessage(MessageHook hook);
  // Raw heads of the opening handshake requests, in arrival order.
  std::vector<std::string> UpgradeRequests() const;
  int TcpAccepts() const;

  // Replies to the next init messages, one each in order; the last one then stays in force.
  void ScriptHandshakeReplies(std::vector<std::string> replies);

  // To the newest session.
  void SendText(std::string text);
  void SendBinary(std::string data);
  // Bytes written to the TLS stream as they are, outside any WebSocket framing: a hostile frame.
  void SendRaw(std::string bytes);
  void SendViewerFrame(std::string header, std::string payload, std::string trailer);
  // Closes the newest session's TCP connection without a close message.
  void Drop();
  // Closes the newest session's TCP connection with a reset.
  void Reset();
  // Stops reading the newest session for good (later sessions are read): what the agent writes
  // there stays in the socket, so its large writes stall. At most one step of a read in
  // progress (64 KiB) is still taken.
  void StallReading();
  // Bytes that arrived on the newest session's socket and have not been read.
  std::size_t UnreadBytes();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rc::testing
