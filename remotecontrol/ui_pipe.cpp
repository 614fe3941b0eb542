/*
 * Opens the UI's request FIFO only after checking both its folder and the pipe itself through
 * descriptors already opened, and reads whole blocks from it. A block is read by polling the pipe
 * together with an eventfd that the stop token writes to, so a stop ends a wait that no writer
 * would end. The text is kept up to a cap and only counted past it. SplitUiBlock then turns a
 * block's text into lines.
 */
#include "remotecontrol/ui_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "internal/commonutils/files/unique_fd.hpp"

namespace rc::agent {

namespace {

bool TrustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// " 0644": the permission bits, for the refusal's log line.
std::string ModeText(mode_t mode) {
  // The mode is masked to 07777, so " %04o" gives at most five characters plus the terminator,
  // which fits in eight.
  char text[8];
  std::snprintf(text, sizeof text, " %04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::unexpected<FifoRefusal> Refused(std::string why) { return std::unexpected(FifoRefusal{false, std::move(why)}); }

std::unexpected<FifoRefusal> Failed(const char* what) {
  // Only ENOENT marks the refusal as missing, so a pipe the UI has not made yet is told apart from
  // one that was refused.
  return std::unexpected(FifoRefusal{errno == ENOENT, std::string(what) + ": " + std::strerror(errno)});
}

}  // namespace

// The folder and the pipe are judged by what was opened, so neither can be swapped after the check.
std::expected<int, FifoRefusal> OpenTrustedFifo(const std::string& path) {
  // An empty path counts as missing, so callers treat it like a pipe that does not exist yet.
  if (path.empty()) return std::unexpected(FifoRefusal{true, "no pipe in this mode"});
  const std::filesystem::path p(path);
  const std::string folder = p.parent_path().string();
  commonutils::files::UniqueFd dir{
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return Refused("pipe folder is not a folder");
    return Failed("pipe folder");
  }
  struct stat fs {};
  if (::fstat(dir.get(), &fs) != 0) return Failed("pipe folder");
  // A folder that others can write would let them swap the pipe's entry between checks.
  if (!TrustedOwner(fs.st_uid) || (fs.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refused("pipe folder is writable by other users" + ModeText(fs.st_mode));
  }
  commonutils::files::UniqueFd fd{
      ::openat(dir.get(), p.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) return Failed("open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failed("fstat");
  if (!S_ISFIFO(st.st_mode)) return Refused("not a named pipe");
  if (!TrustedOwner(st.st_uid)) return Refused("pipe owned by another user");
  // Whoever else can read it takes the UI's requests before the agent does.
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    return Refused("pipe open to other users" + ModeText(st.st_mode));
  }
  return fd.release();
}

UiBlock ReadUiBlock(int fd, std::stop_token st, std::size_t cap) {
  UiBlock block;
  // Without an eventfd the function returns an empty block that is not marked as stopped.
  commonutils::files::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.get() < 0) return block;
  // The callback runs at once if a stop was already requested, so the first poll wakes
  // immediately; it is declared after wake so that it is removed first.
  std::stop_callback onStop(st, [&wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  });
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // A writer that opened before this descriptor was opened ends without a hang-up report:
    // once something was read, a quiet pipe is checked for its writer's close.
    const bool started = !block.text.empty() || block.dropped > 0;
    // Once reading has started, a quiet 100 ms leads to a read: 0 ends the block, and EAGAIN means
    // the writer is still open.
    const int ready = ::poll(p, 2, started ? 100 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return block;
    }
    if (p[1].revents != 0) {
      block.stopped = true;
      return block;
    }
    if (ready > 0 && p[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t got = static_cast<std::size_t>(n);
      // For example, with a cap of 1 MiB and 1 MiB already kept, room is 0 and a 65536-byte read
      // is all added to dropped.
      const std::size_t room = cap - std::min(cap, block.text.size());
      block.text.append(buf, std::min(got, room));
      block.dropped += got - std::min(got, room);
      continue;
    }
    // No writer left: the UI closed its end.
    if (n == 0) return block;
    if (errno == EAGAIN || errno == EINTR) continue;
    return block;
  }
}

std::vector<std::string> SplitUiBlock(std::string_view block) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::vector<std::string> lines;
  const auto first = block.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return lines;
  // For example, "  a\r\n\nb \r\n" is trimmed to "a\r\n\nb" and split into "a\r", "" and "b".
  block = block.substr(first, block.find_last_not_of(kSpace) - first + 1);
  for (;;) {
    const auto end = block.find('\n');
    lines.emplace_back(block.substr(0, end));
    if (end == std::string_view::npos) return lines;
    block.remove_prefix(end + 1);
  }
}

}  // namespace rc::agent
