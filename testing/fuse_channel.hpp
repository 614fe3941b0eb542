#pragma once
// A file system the test serves itself through the kernel's FUSE device: mounted at a folder of
// the test's (mounting needs root; see Error()), with a task of its own that answers the kernel's
// handshake and hands every other request to the file system's handler.

#include <linux/fuse.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "internal/commonutils/files/unique_fd.hpp"

namespace rc::testing {

class FuseChannel {
 public:
  static constexpr std::uint64_t kRoot = FUSE_ROOT_ID;
  // The times every file shows.
  static constexpr std::uint64_t kFileTime = 1700000000;

  // A request's header and its argument bytes.
  using Handler = std::function<void(const fuse_in_header& in, const char* arg, std::size_t length)>;

  // Mounts at `mountPoint`, an existing empty folder; nothing is answered before Serve.
  FuseChannel(const std::filesystem::path& mountPoint, bool readOnly);
  ~FuseChannel() { Stop(); }
  FuseChannel(const FuseChannel&) = delete;
  FuseChannel& operator=(const FuseChannel&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }

  // A node's attributes as the test's file systems show them: owned by this process's user.
  static fuse_attr Attributes(std::uint64_t node, std::uint32_t mode, std::uint32_t links, std::uint64_t size);

  // Starts the task: each request goes to `handle`, and `woken` runs on the task after a Wake.
  void Serve(Handler handle, std::function<void()> woken);
  void Reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0);
  // Runs `woken` on the task soon.
  void Wake();
  // Unmounts and ends the task; what the kernel still waits for fails once the device is closed,
  // so nothing hangs on the folder.
  void Stop();

 private:
  void Run(std::stop_token st, const Handler& handle, const std::function<void()>& woken);
  void Init(const fuse_in_header& in, const char* arg, std::size_t length);

  const std::filesystem::path mountPoint_;
  commonutils::files::UniqueFd device_;
  commonutils::files::UniqueFd wake_;
  bool mounted_ = false;
  std::string error_;
  std::jthread server_;
};

}  // namespace rc::testing
