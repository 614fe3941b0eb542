#pragma once
// A read-only folder of files served by the test itself through the kernel's FUSE device, so
// that a reader in the code under test can be held in the middle of a file: reads of one file
// from a chosen offset on wait until the test releases them; so can a look at the folder's
// attributes through a descriptor of it. The files hold a known pattern (ByteAt) and claim any
// size without taking room on a disk. Its file system reports the name limit it is given.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fuse_channel.hpp"

namespace rc::testing {

struct GatedFile {
  std::string name;
  std::uint64_t size = 0;
};

class GatedFolder {
 public:
  // Mounts the files at `mountPoint`, an existing empty folder. Mounting needs root; see Error().
  GatedFolder(const std::filesystem::path& mountPoint, std::vector<GatedFile> files, std::uint32_t nameMax = 255);
  ~GatedFolder();  // releases held reads and unmounts
  GatedFolder(const GatedFolder&) = delete;
  GatedFolder& operator=(const GatedFolder&) = delete;

  bool Mounted() const { return channel_.Mounted(); }
  const std::string& Error() const { return channel_.Error(); }
  const std::filesystem::path& Path() const { return mountPoint_; }

  static char ByteAt(std::uint64_t offset) { return static_cast<char>('a' + offset % 26); }

  // From now on, reads of `name` that start at `offset` or later wait until Release.
  void HoldFrom(const std::string& name, std::uint64_t offset);
  // From now on the folder's attributes are never cached, and once the folder has been opened,
  // asking for them waits until Release (as a stalled network folder's would).
  void HoldAttributesOnceOpened();
  // Waits until a read or an attribute request is being held; false when none came within `limit`.
  bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Answers the held requests and holds no more.
  void Release();
  // Bytes of `name` handed out so far.
  std::uint64_t BytesServed(const std::string& name) const;

 private:
  struct HeldRead {
    std::uint64_t unique;
    std::size_t file;
    std::uint64_t offset;
    std::uint32_t size;
  };
  void Handle(const fuse_in_header& in, const char* arg, std::size_t argLength);
  void AnswerHeld();
  void Reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0) {
    channel_.Reply(unique, error, data, size);
  }
  void AnswerRead(const HeldRead& read);
  void AnswerRootAttributes(std::uint64_t unique);

  const std::filesystem::path mountPoint_;
  const std::vector<GatedFile> files_;
  const std::uint32_t nameMax_;

  mutable std::mutex mu_;
  std::condition_variable held_;
  std::map<std::size_t, std::uint64_t> holdFrom_;  // file index -> offset
  bool holdAttributes_ = false;
  bool opened_ = false;  // the folder was opened since HoldAttributesOnceOpened
  std::vector<HeldRead> pending_;
  std::vector<std::uint64_t> pendingAttributes_;
  bool released_ = false;
  std::map<std::size_t, std::uint64_t> served_;
  FuseChannel channel_;  // last: its task uses everything above
};

}  // namespace rc::testing
