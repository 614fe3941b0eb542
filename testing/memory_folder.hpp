#pragma once
// A writable folder of files kept in the test's memory and served through FUSE (FuseChannel),
// whose file system reports the name limit it is given (as eCryptfs reports 143 bytes) and
// refuses longer names. Files only, no folders inside. The making of new files can be held until
// the test releases it, as on a folder that stalls.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fuse_channel.hpp"

namespace rc::testing {

class MemoryFolder {
 public:
  // Mounts at `mountPoint`, an existing empty folder. Mounting needs root; see Error().
  MemoryFolder(const std::filesystem::path& mountPoint, std::uint32_t nameMax);
  ~MemoryFolder();  // makes the held files and unmounts
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;

  bool Mounted() const { return channel_.Mounted(); }
  const std::string& Error() const { return channel_.Error(); }

  // From now on a new file is made only once Release is called.
  void HoldCreates();
  // Waits until the making of a file is held; false when none came within `limit`.
  bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Makes the held files and holds no more.
  void Release();

 private:
  struct Node {
    std::string data;
    mode_t mode = 0;
    std::uint32_t links = 1;
  };
  struct HeldCreate {
    std::uint64_t unique;
    std::string name;
    mode_t mode;
  };

  void Handle(const fuse_in_header& in, const char* arg, std::size_t length);
  void AnswerHeld();
  void Create(const HeldCreate& create);
  void Lookup(std::uint64_t unique, const std::string& name);
  void Rename(std::uint64_t unique, std::uint64_t newParent, const char* names, std::size_t length);
  void ReplyAttributes(std::uint64_t unique, std::uint64_t node);
  fuse_attr AttributesOf(std::uint64_t node) const;
  bool NameTooLong(const std::string& name) const { return name.size() > nameMax_; }

  const std::uint32_t nameMax_;
  // Used on the channel's task only.
  std::map<std::uint64_t, Node> nodes_;
  std::map<std::string, std::uint64_t> names_;
  std::uint64_t lastNode_ = FUSE_ROOT_ID;

  std::mutex mu_;
  std::condition_variable held_;
  bool holding_ = false;
  std::vector<HeldCreate> pending_;
  FuseChannel channel_;  // last: its task uses everything above
};

}  // namespace rc::testing
