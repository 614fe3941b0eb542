#pragma once
// A technician's viewer for file transfer behind the stand-in gateway: it reads the agent's
// offers and part frames with its own parser, accepts offers when told, rebuilds each file from
// its parts (checking numbers and offsets), and acknowledges every third part and the last the
// way a viewer does, unless the test acknowledges by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/gateway/stand_in_gateway.hpp"

namespace rc::testing {

struct OfferedFile {
  std::string clientId;
  int fileId = 0;
  std::int64_t size = 0;
  std::string name;  // as escaped on the wire
};

struct PartSeen {
  int fileId = 0;
  std::int64_t part = 0;
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::string clientId;
};

class FileViewer {
 public:
  // Watches the agent's messages on `gateway`, which must outlive the viewer.
  // With `keepData` false only the sizes are kept (for long transfers).
  FileViewer(StandInGateway& gateway, bool autoAcknowledge = true, bool keepData = true);
  ~FileViewer();
  FileViewer(const FileViewer&) = delete;
  FileViewer& operator=(const FileViewer&) = delete;

  // Offers in arrival order, one vector per offer frame.
  std::vector<std::vector<OfferedFile>> Offers() const;
  bool WaitForOffers(std::size_t n, std::chrono::milliseconds limit = kPatience) const;
  // Every part frame in arrival order.
  std::vector<PartSeen> Parts() const;
  bool WaitForParts(std::size_t n, std::chrono::milliseconds limit = kPatience) const;
  // The bytes rebuilt so far for a file id.
  std::string Data(int fileId) const;
  // Waits until `size` bytes of the file have arrived.
  bool WaitForFile(int fileId, std::int64_t size, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Waits until the agent has acknowledged part `part` (or a later one) of a file it receives.
  bool WaitForAck(int fileId, std::int64_t part, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Called on the gateway's I/O thread for every acknowledgement of a part the agent received,
  // so that a sending viewer can go on at once; it must not block. Set before the transfer.
  void OnAck(std::function<void(int fileId, std::int64_t part)> callback);
  // Called on the gateway's I/O thread for every other message of the agent (neither a
  // file-transfer frame nor an acknowledgement); it must not block.
  void OnOther(std::function<void(const ReceivedMessage&)> callback);
  // "FT TRANSFER_START" lines the agent sent to browser viewers.
  std::vector<std::string> StartLines() const;
  bool WaitForStartLines(std::size_t n, std::chrono::milliseconds limit = kPatience) const;
  // Frames that broke the format (bad header, wrong offset, missing trailer).
  std::vector<std::string> Errors() const;

  // The viewer's answers.
  void Accept(const std::string& clientId);
  void Ack(int fileId, std::int64_t part);
  void Nack(int fileId, std::int64_t keep);
  void StartSignal(const std::string& clientId, int fileId, std::int64_t size);
  void Cancel(int fileId, const std::string& name);

  struct State;

 private:
  StandInGateway& gateway_;
  std::shared_ptr<State> state_;
};

}  // namespace rc::testing
