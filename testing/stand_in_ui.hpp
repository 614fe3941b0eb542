#pragma once
// A stand-in for the desktop UI program: it owns the two pipes in one folder, records every
// message the agent writes to "Status" (the agent opens, writes and closes the pipe once per
// message) and writes blocks to "myfifo" as the UI program does (open, write, close). Answers
// can be scripted: when a message starting with a prefix arrives, a block is sent back.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait.hpp"

namespace rc::testing {

class StandInUi {
 public:
  // Makes both FIFOs (mode 0600) in `folder`, which must exist.
  explicit StandInUi(const std::filesystem::path& folder);
  ~StandInUi();
  StandInUi(const StandInUi&) = delete;
  StandInUi& operator=(const StandInUi&) = delete;

  std::filesystem::path StatusPipe() const { return status_; }
  std::filesystem::path RequestPipe() const { return request_; }

  // Every message the agent wrote so far, in order, each exactly as written (messages written
  // back to back may be read as one; such a read is cut after each "\r\n" and around each marker).
  std::vector<std::string> Messages() const;
  // A new marker, for a test to write through the agent's own pipe writer after the messages it
  // waits for: that writer keeps one pipe's order, so once WaitForMessage(marker) finds it,
  // everything written before has arrived. A marker is found anywhere in a read and becomes a
  // message of its own, whatever was read with it.
  std::string NewMarker();
  // The first message at or after index `from` that starts with `prefix`, within `limit`.
  std::optional<std::string> WaitForMessage(const std::string& prefix,
                                            std::chrono::milliseconds limit = kPatience,
                                            std::size_t from = 0);
  // Messages that start with `prefix`, in order.
  std::vector<std::string> MessagesStartingWith(const std::string& prefix) const;

  // Writes one block to "myfifo": waits up to `limit` for the agent to open its end.
  bool SendBlock(const std::string& block, std::chrono::milliseconds limit = kPatience);
  // From now on, each message that starts with `prefix` is answered once with `block`.
  void AnswerWhen(const std::string& prefix, std::string block);

 private:
  void ReadStatus(std::stop_token st);

  std::filesystem::path status_;
  std::filesystem::path request_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<std::string> messages_;
  std::vector<std::pair<std::string, std::string>> answers_;
  std::jthread reader_;
  std::jthread answerer_;
  std::vector<std::string> pendingAnswers_;
  int markers_ = 0;
};

}  // namespace rc::testing
