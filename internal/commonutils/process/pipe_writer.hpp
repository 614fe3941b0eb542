#pragma once
// Writes messages to the desktop UI program's named pipes.
//
// Each pipe path has one writer task, so messages to one pipe are written whole and in order. A
// write opens the pipe, writes the message, and closes it again (the UI reads up to each close).
// The caller waits at most its limit: a message whose pipe has no reader yet stays queued and is
// written once a reader opens the pipe, before any later message.
// Only an existing FIFO, reached without a symlink, owned by this process's user or root, that
// neither its group nor others may read or write, in a folder others cannot write, is written to:
// the lines carry the session key, chat and clipboard. The writer never creates a pipe.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace rc::commonutils::process {

// What became of a message handed to a pipe's writer.
enum class PipeDelivery {
  Waiting,  // for a reader, or being written
  Written,
  Dropped,  // refused, cut, or no longer wanted: it will never be written
};

struct PipeMessageState;

// One message handed to a pipe's writer, to be looked at while and after it is written.
class PipeMessage {
 public:
  explicit PipeMessage(std::shared_ptr<PipeMessageState> state) : state_(std::move(state)) {}
  // Waits at most `limit` for the message to be written or dropped.
  PipeDelivery Wait(std::chrono::milliseconds limit) const;
  PipeDelivery Now() const;

 private:
  std::shared_ptr<PipeMessageState> state_;
};

// Hands the message to the pipe's writer without waiting. `reader` as for WritePipeWithTimeout.
PipeMessage HandToPipeWriter(const std::string& message, const std::string& pipePath, std::stop_token reader = {});

// True when the message was written within `limit`. `reader` stands for the reader the message is
// meant for: once it is stopped (that UI program has ended), a message still waiting for a reader
// is dropped rather than handed to whoever opens the pipe next.
bool WritePipeWithTimeout(const std::string& message, const std::string& pipePath,
                          std::chrono::milliseconds limit = std::chrono::seconds(1), std::stop_token reader = {});

// How long the end of the writers waits for their tasks; each wait of theirs ends at once when
// stopped.
inline constexpr std::chrono::milliseconds kPipeWritersStopLimit = std::chrono::seconds(1);

// Ends the writer tasks, dropping the messages that still wait for a reader, and waits at most
// `limit` for them. A later write starts a new task.
void StopPipeWriters(std::chrono::milliseconds limit = kPipeWritersStopLimit);

// Ends the writer tasks when it goes. The program holds one for as long as it may write: a task
// left running after main returned would log while the process tears its libraries down.
class PipeWritersOwner {
 public:
  PipeWritersOwner() = default;
  ~PipeWritersOwner();
  PipeWritersOwner(const PipeWritersOwner&) = delete;
  PipeWritersOwner& operator=(const PipeWritersOwner&) = delete;
};

}  // namespace rc::commonutils::process
