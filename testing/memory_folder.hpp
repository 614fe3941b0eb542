#pragma once
// A writable folder of files kept in the test's memory and served through FUSE (FuseChannel),
// whose file system reports the name limit it is given (as eCryptfs reports 143 bytes) and
// refuses longer names, or takes names as FAT does. Files, links, and folders that stay empty.
// The making of new files, or the second lookup of a name, can be held until the test releases
// it, as on a folder that stalls. Names are never cached: every walk to an entry asks for it.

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
  // Mounts at `mountPoint`, an existing empty folder, taking names of up to `nameMax` bytes.
  // Mounting needs root; see Error().
  MemoryFolder(const std::filesystem::path& mountPoint, std::uint32_t nameMax);
  // As FAT and exFAT: reports a name limit of 1,530 bytes (255 characters of up to six bytes
  // each) but takes names of up to 255 characters, counted in UTF-16, and refuses names that
  // are not UTF-8 (EINVAL).
  struct FatNames {};
  MemoryFolder(const std::filesystem::path& mountPoint, FatNames);
  ~MemoryFolder();  // answers what is held and unmounts
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;

  bool Mounted() const { return channel_.Mounted(); }
  const std::string& Error() const { return channel_.Error(); }

  // From now on a new file is made only once Release is called.
  void HoldCreates();
  // From now on the second lookup of `name` waits until Release: a walk that looks at the
  // entry and then opens it is held between the two.
  void HoldSecondLookup(const std::string& name);
  // Waits until the making of a file or a lookup is held; false when none came within `limit`.
  bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Makes the held files, answers the held lookup as the folder is now, and holds no more.
  void Release();

 private:
  struct Node {
    std::string data;  // a file's bytes, a link's target
    mode_t mode = 0;
    std::uint32_t links = 1;
  };
  struct HeldCreate {
    std::uint64_t unique;
    std::string name;
    mode_t mode;
  };
  struct HeldLookup {
    std::uint64_t unique;
    std::string name;
  };

  MemoryFolder(const std::filesystem::path& mountPoint, std::uint32_t reportedNameMax, bool fatNames);

  void Handle(const fuse_in_header& in, const char* arg, std::size_t length);
  void AnswerHeld();
  // A new node named `name`; its number.
  std::uint64_t Enter(const std::string& name, Node made);
  void Create(const HeldCreate& create);
  // A folder or a link.
  void Make(std::uint64_t unique, const std::string& name, Node made);
  void Lookup(std::uint64_t unique, const std::string& name);
  // Whether the lookup of `name` waits for Release.
  bool HoldLookup(std::uint64_t unique, const std::string& name);
  void Rename(std::uint64_t unique, std::uint64_t newParent, const char* names, std::size_t length);
  void ReplyAttributes(std::uint64_t unique, std::uint64_t node);
  fuse_attr AttributesOf(std::uint64_t node) const;
  // Why the file system refuses `name` (an errno value), or 0.
  int NameRefused(const std::string& name) const;

  const std::uint32_t nameMax_;  // as reported
  const bool fatNames_;
  // Used on the channel's task only.
  std::map<std::uint64_t, Node> nodes_;
  std::map<std::string, std::uint64_t> names_;
  std::uint64_t lastNode_ = FUSE_ROOT_ID;

  std::mutex mu_;
  std::condition_variable held_;
  bool holding_ = false;
  std::vector<HeldCreate> pending_;
  std::string lookupHeld_;  // the name whose second lookup waits; empty for none
  int lookupsSeen_ = 0;
  std::vector<HeldLookup> pendingLookups_;
  FuseChannel channel_;  // last: its task uses everything above
};

}  // namespace rc::testing
