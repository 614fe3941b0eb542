#pragma once
// Writes messages to the desktop UI program's named pipes.
//
// Each pipe path has one writer task, so messages to one pipe are written whole and in order. A
// write opens the pipe, writes the message, and closes it again (the UI reads up to each close).
// The caller waits at most its limit: a message whose pipe has no reader yet stays queued and is
// written once a reader opens the pipe, before any later message.
// Only an existing FIFO, reached without a symlink and owned by this process's user or root, is
// written to; the writer never creates a pipe.

#include <chrono>
#include <string>

namespace rc::commonutils {

// True when the message was written within `limit`.
bool WritePipeWithTimeout(const std::string& message, const std::string& pipePath,
                          std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace rc::commonutils
