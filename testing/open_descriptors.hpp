#pragma once
// This process's open descriptors, found through /proc: for tests of what a program started
// meanwhile would inherit.

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rc::testing {

// The descriptors whose /proc link matches `wanted`.
template <class Pred>
std::vector<int> DescriptorsWhere(Pred wanted) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
    if (!unreadable && wanted(target.string())) fds.push_back(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// The descriptors open on `path` itself.
inline std::vector<int> DescriptorsOf(const std::filesystem::path& path) {
  return DescriptorsWhere([&](const std::string& target) { return target == path.string(); });
}

// The descriptors of established TCP connections whose far end is `port`, found through the
// kernel's connection tables.
inline std::vector<int> DescriptorsConnectedTo(std::uint16_t port) {
  std::vector<std::string> sockets;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = remote.rfind(':');
      if (state != "01" || colon == std::string::npos) continue;  // 01: established
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) sockets.push_back("socket:[" + inode + "]");
    }
  }
  return DescriptorsWhere([&](const std::string& target) { return std::ranges::find(sockets, target) != sockets.end(); });
}

inline bool ClosedOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace rc::testing
