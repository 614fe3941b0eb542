#pragma once
// The agent's end of the desktop UI's request pipe: opening it only when it is the UI's own
// FIFO, and reading one block (everything between a writer's open and its close).

#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace rc::agent {

// Largest block kept; the rest of a longer block is read and dropped.
inline constexpr std::size_t kMaxUiBlock = 1 << 20;

// Opens `path` for reading without waiting for a writer. Refused (with the reason) unless the
// folder holding it is a real folder that only its owner (this user or root) can write, and
// the path itself, reached without a symlink, is a FIFO of this user or root that neither its
// group nor others can read or write: anyone else could otherwise answer the agent's dialogs or
// take the UI's requests before the agent reads them.
struct FifoRefusal {
  bool missing = false;  // no pipe (yet): the UI has not made it, or this mode has none
  std::string why;  // with the permission bits when they made the refusal
};
std::expected<int, FifoRefusal> OpenTrustedFifo(const std::string& path);

struct UiBlock {
  std::string text;           // at most the cap
  std::size_t dropped = 0;    // bytes read past the cap
  bool stopped = false;       // the stop token ended the wait
};

// Waits for a writer and reads until it closes its end. A read error ends the block with what
// was read. The next block is read on a new descriptor opened before this one is closed, so
// that a block the UI writes meanwhile is kept in the pipe rather than dropped with it.
UiBlock ReadUiBlock(int fd, std::stop_token st, std::size_t cap = kMaxUiBlock);

// White space trimmed at both ends, then cut at every "\n" (a "\r" before it stays).
std::vector<std::string> SplitUiBlock(std::string_view block);

}  // namespace rc::agent
