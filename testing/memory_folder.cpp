/*
 * Serves one flat folder from memory over FUSE: the constructor fills in the root node and starts
 * the channel with Handle as the request handler and AnswerHeld as its second callback. Handle
 * decodes each request's fixed part and names, then reads or changes nodes_ (node number to bytes,
 * mode and link count) and names_ (name in the root to node number), and replies. Creates and
 * second lookups can be parked in queues shared with the test's thread under mu_. Release clears
 * the holds and wakes the channel, and AnswerHeld answers what was parked against the folder as it
 * then is.
 */
#include "testing/memory_folder.hpp"

#include <dirent.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rc::testing {

namespace {
// 1 << 20 blocks of 4096 bytes reports 4 GiB free; the same count is reported for file slots.
constexpr std::uint64_t kFreeBlocks = 1 << 20;
// FAT's and exFAT's longest name in characters, and the bytes they report for it.
constexpr std::uint32_t kFatNameCharacters = 255;
// 255 × 6 = 1530, the value pathconf(_PC_NAME_MAX) returns on a FAT-style folder.
constexpr std::uint32_t kFatReportedNameMax = kFatNameCharacters * 6;

// The UTF-16 length of a UTF-8 name, as FAT counts it; -1 when the name is not UTF-8.
long Utf16Length(const std::string& name) {
  // If iconv cannot be opened, -1 is returned, so the name is refused with EINVAL just as a name
  // that is not UTF-8 would be.
  const iconv_t convert = ::iconv_open("UTF-16LE", "UTF-8");
  if (convert == reinterpret_cast<iconv_t>(-1)) return -1;
  // The name is copied because iconv takes non-const pointers; four output bytes per input byte is
  // more than any UTF-8 to UTF-16 conversion needs.
  std::string in = name;
  std::string out(name.size() * 4, '\0');
  char* from = in.data();
  char* to = out.data();
  std::size_t inLeft = in.size(), outLeft = out.size();
  const std::size_t done = ::iconv(convert, &from, &inLeft, &to, &outLeft);
  ::iconv_close(convert);
  // Both an invalid sequence (-1) and a sequence cut off at the end (input left over) count as not
  // UTF-8.
  if (done == static_cast<std::size_t>(-1) || inLeft != 0) return -1;
  // Output bytes over two gives UTF-16 units, so a four-byte character counts as two: 128 of them
  // make 256, which is over 255.
  return static_cast<long>((out.size() - outLeft) / 2);
}

// The first name of an argument, bounded by its length.
std::string NameIn(const char* arg, std::size_t length) { return std::string(arg, strnlen(arg, length)); }

// The fixed part of a request's argument, zero-filled where the kernel sent less.
template <class T>
T Fixed(const char* arg, std::size_t length) {
  // Value-initialised, so a short argument leaves the remaining fields zero instead of reading
  // past what was sent.
  T out{};
  std::memcpy(&out, arg, std::min(length, sizeof out));
  return out;
}
}  // namespace

// The limit given is both the one reported and the one enforced, counted in bytes.
MemoryFolder::MemoryFolder(const std::filesystem::path& mountPoint, std::uint32_t nameMax)
    : MemoryFolder(mountPoint, nameMax, false) {}

// Reports 1530 bytes but enforces 255 UTF-16 units.
MemoryFolder::MemoryFolder(const std::filesystem::path& mountPoint, FatNames)
    : MemoryFolder(mountPoint, kFatReportedNameMax, true) {}

MemoryFolder::MemoryFolder(const std::filesystem::path& mountPoint, std::uint32_t reportedNameMax, bool fatNames)
    : nameMax_(reportedNameMax), fatNames_(fatNames), channel_(mountPoint, false) {
  // The root must exist before Serve starts, because any request can name it; two links, as a
  // folder has.
  nodes_[FuseChannel::kRoot] = Node{{}, S_IFDIR | 0755, 2};
  channel_.Serve([this](const fuse_in_header& in, const char* arg, std::size_t length) { Handle(in, arg, length); },
                 [this] { AnswerHeld(); });
}

// The holds are dropped and the channel woken before Stop, so parked requests can be answered
// rather than left waiting.
MemoryFolder::~MemoryFolder() {
  Release();
  channel_.Stop();
}

// Only sets the flag; creates that arrive afterwards are queued by Handle's FUSE_CREATE case.
void MemoryFolder::HoldCreates() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void MemoryFolder::HoldSecondLookup(const std::string& name) {
  std::lock_guard lock(mu_);
  lookupHeld_ = name;
  // The count restarts, so the lookup that is held is the second one after this call, not after
  // the mount.
  lookupsSeen_ = 0;
}

bool MemoryFolder::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is checked first, so a request parked before the call returns true at once.
  return held_.wait_for(lock, limit, [&] { return !pending_.empty() || !pendingLookups_.empty(); });
}

void MemoryFolder::Release() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
    lookupHeld_.clear();
  }
  // Wake is called outside the lock; the parked requests are answered on the channel's side, by
  // AnswerHeld.
  channel_.Wake();
}

void MemoryFolder::AnswerHeld() {
  std::vector<HeldCreate> creates;
  std::vector<HeldLookup> lookups;
  {
    std::lock_guard lock(mu_);
    // A queue is taken only when its hold is off; while holding, parked requests stay queued.
    if (!holding_) creates.swap(pending_);
    if (lookupHeld_.empty()) lookups.swap(pendingLookups_);
  }
  // Requests are answered outside mu_. Names were checked before parking, so Create only checks
  // for EEXIST, against the folder as it is now.
  for (const auto& create : creates) Create(create);
  for (const auto& lookup : lookups) Lookup(lookup.unique, lookup.name);
}

int MemoryFolder::NameRefused(const std::string& name) const {
  // Example: with nameMax_ 143, a 143-byte name gets 0 and a 144-byte name gets ENAMETOOLONG.
  if (!fatNames_) return name.size() > nameMax_ ? ENAMETOOLONG : 0;
  const long characters = Utf16Length(name);
  if (characters < 0) return EINVAL;
  return characters > static_cast<long>(kFatNameCharacters) ? ENAMETOOLONG : 0;
}

fuse_attr MemoryFolder::AttributesOf(std::uint64_t node) const {
  // at() throws for an unknown node, so callers check that the node exists first; a link's size is
  // the length of its target.
  const Node& n = nodes_.at(node);
  return FuseChannel::Attributes(node, n.mode, n.links, n.data.size());
}

void MemoryFolder::ReplyAttributes(std::uint64_t unique, std::uint64_t node) {
  fuse_attr_out out{};
  out.attr = AttributesOf(node);  // never cached: files change
  channel_.Reply(unique, 0, &out, sizeof out);
}

bool MemoryFolder::HoldLookup(std::uint64_t unique, const std::string& name) {
  std::lock_guard lock(mu_);
  // The name comparison short-circuits before the increment, so only lookups of this name count.
  // The first gets 1 and is answered, the second gets 2 and is parked, and a third gets 3 and is
  // answered even before Release.
  if (lookupHeld_.empty() || name != lookupHeld_ || ++lookupsSeen_ != 2) return false;
  pendingLookups_.push_back({unique, name});
  held_.notify_all();
  return true;
}

void MemoryFolder::Lookup(std::uint64_t unique, const std::string& name) {
  // The name is checked first, so an over-long name fails with ENAMETOOLONG even when it is only
  // looked up, never with ENOENT.
  if (const int refused = NameRefused(name)) return channel_.Reply(unique, refused);
  const auto it = names_.find(name);
  if (it == names_.end()) return channel_.Reply(unique, ENOENT);
  fuse_entry_out out{};
  out.nodeid = it->second;
  out.attr = AttributesOf(it->second);
  channel_.Reply(unique, 0, &out, sizeof out);
}

std::uint64_t MemoryFolder::Enter(const std::string& name, Node made) {
  // Numbers go up from FUSE_ROOT_ID + 1 and are never reused. An existing entry of that name would
  // be overwritten, so callers check for it first.
  const std::uint64_t node = ++lastNode_;
  nodes_[node] = std::move(made);
  names_[name] = node;
  return node;
}

void MemoryFolder::Create(const HeldCreate& create) {
  if (names_.contains(create.name)) return channel_.Reply(create.unique, EEXIST);
  // Only the permission bits of the requested mode are kept, and the type is always a regular
  // file.
  const std::uint64_t node = Enter(create.name, Node{{}, static_cast<mode_t>(S_IFREG | (create.mode & 07777)), 1});
  struct {
    fuse_entry_out entry;
    fuse_open_out open;
  } out{};
  out.entry.nodeid = node;
  out.entry.attr = AttributesOf(node);
  out.open.fh = node;
  out.open.open_flags = FOPEN_DIRECT_IO;
  channel_.Reply(create.unique, 0, &out, sizeof out);
}

void MemoryFolder::Make(std::uint64_t unique, const std::string& name, Node made) {
  if (const int refused = NameRefused(name)) return channel_.Reply(unique, refused);
  if (names_.contains(name)) return channel_.Reply(unique, EEXIST);
  fuse_entry_out out{};
  out.nodeid = Enter(name, std::move(made));
  out.attr = AttributesOf(out.nodeid);
  channel_.Reply(unique, 0, &out, sizeof out);
}

void MemoryFolder::Rename(std::uint64_t unique, std::uint64_t newParent, const char* names, std::size_t length) {
  const std::string from = NameIn(names, length);
  // The argument holds the old name, NUL, then the new name. For "a\0bc\0" with length 6: from is
  // "a", skip is 2, to is "bc". The min keeps skip within length when the NUL is missing.
  const std::size_t skip = std::min(length, from.size() + 1);
  const std::string to = NameIn(names + skip, length - skip);
  // Only the root holds names, so a move into any other folder gets EXDEV.
  if (newParent != FuseChannel::kRoot) return channel_.Reply(unique, EXDEV);
  if (const int refused = NameRefused(to)) return channel_.Reply(unique, refused);
  const auto it = names_.find(from);
  if (it == names_.end()) return channel_.Reply(unique, ENOENT);
  const std::uint64_t node = it->second;
  names_.erase(it);
  // A node that is replaced loses its name and gets zero links but stays in nodes_, so open
  // handles on it still read its bytes.
  if (auto replaced = names_.find(to); replaced != names_.end()) nodes_[replaced->second].links = 0;
  names_[to] = node;
  channel_.Reply(unique, 0);
}

void MemoryFolder::Handle(const fuse_in_header& in, const char* arg, std::size_t length) {
  // Computed once, before any case changes nodes_.
  const bool known = nodes_.contains(in.nodeid);
  switch (in.opcode) {
    case FUSE_LOOKUP: {
      if (in.nodeid != FuseChannel::kRoot) {
        // Folders other than the root stay empty, so a lookup in one gets ENOENT. A file, a link
        // or an unknown node as the parent gets ENOTDIR.
        return channel_.Reply(in.unique, known && S_ISDIR(nodes_[in.nodeid].mode) ? ENOENT : ENOTDIR);
      }
      const std::string name = NameIn(arg, length);
      if (HoldLookup(in.unique, name)) return;
      return Lookup(in.unique, name);
    }
    case FUSE_GETATTR:
      if (!known) return channel_.Reply(in.unique, ENOENT);
      return ReplyAttributes(in.unique, in.nodeid);
    case FUSE_SETATTR: {
      if (!known) return channel_.Reply(in.unique, ENOENT);
      const auto set = Fixed<fuse_setattr_in>(arg, length);
      Node& node = nodes_[in.nodeid];
      // Growing pads with zero bytes; the mode change keeps the type bits.
      if (set.valid & FATTR_SIZE) node.data.resize(set.size);
      if (set.valid & FATTR_MODE) node.mode = (node.mode & S_IFMT) | (set.mode & 07777);
      return ReplyAttributes(in.unique, in.nodeid);
    }
    case FUSE_CREATE: {
      if (in.nodeid != FuseChannel::kRoot) return channel_.Reply(in.unique, ENOTDIR);
      // The name follows fuse_create_in; it is checked before parking, so only acceptable names
      // wait for Release.
      const auto create = Fixed<fuse_create_in>(arg, length);
      const std::size_t skip = std::min(length, sizeof create);
      const HeldCreate made{in.unique, NameIn(arg + skip, length - skip), static_cast<mode_t>(create.mode)};
      if (const int refused = NameRefused(made.name)) return channel_.Reply(in.unique, refused);
      {
        std::lock_guard lock(mu_);
        if (holding_) {
          pending_.push_back(made);
          held_.notify_all();
          return;
        }
      }
      return Create(made);
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      if (!known) return channel_.Reply(in.unique, ENOENT);
      fuse_open_out out{};
      out.fh = in.nodeid;
      // Only files get direct I/O; fh is the node number for both files and folders.
      out.open_flags = in.opcode == FUSE_OPEN ? FOPEN_DIRECT_IO : 0;
      return channel_.Reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_READ: {
      const auto read = Fixed<fuse_read_in>(arg, length);
      if (!known) return channel_.Reply(in.unique, ENOENT);
      const std::string& data = nodes_[in.nodeid].data;
      // The offset is clamped to the size, so reading past the end returns no bytes. Example: size
      // 10, offset 8, request 4096 returns 2 bytes.
      const std::size_t from = std::min<std::size_t>(read.offset, data.size());
      const std::size_t n = std::min<std::size_t>(read.size, data.size() - from);
      return channel_.Reply(in.unique, 0, data.data() + from, n);
    }
    case FUSE_WRITE: {
      const auto write = Fixed<fuse_write_in>(arg, length);
      const std::size_t skip = std::min(length, sizeof write);
      // The data follows fuse_write_in, and n never exceeds the bytes actually sent.
      const std::size_t n = std::min<std::size_t>(write.size, length - skip);
      if (!known) return channel_.Reply(in.unique, ENOENT);
      std::string& data = nodes_[in.nodeid].data;
      // A gap is zero-filled. Writing 3 bytes at offset 100 of an empty file makes 103 bytes, with
      // bytes 0 to 99 zero.
      if (data.size() < write.offset + n) data.resize(write.offset + n);
      data.replace(write.offset, n, arg + skip, n);
      fuse_write_out out{};
      out.size = static_cast<std::uint32_t>(n);
      return channel_.Reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_UNLINK: {
      const auto it = names_.find(NameIn(arg, length));
      if (in.nodeid != FuseChannel::kRoot || it == names_.end()) return channel_.Reply(in.unique, ENOENT);
      // The name goes but the node stays with zero links, as with a rename that replaces.
      nodes_[it->second].links = 0;
      names_.erase(it);
      return channel_.Reply(in.unique, 0);
    }
    case FUSE_RENAME: {
      const auto rename = Fixed<fuse_rename_in>(arg, length);
      const std::size_t skip = std::min(length, sizeof rename);
      return Rename(in.unique, rename.newdir, arg + skip, length - skip);
    }
    case FUSE_RENAME2: {
      const auto rename = Fixed<fuse_rename2_in>(arg, length);
      // Any flag, such as RENAME_NOREPLACE or RENAME_EXCHANGE, is refused with EINVAL.
      if (rename.flags != 0) return channel_.Reply(in.unique, EINVAL);
      const std::size_t skip = std::min(length, sizeof rename);
      return Rename(in.unique, rename.newdir, arg + skip, length - skip);
    }
    case FUSE_READDIR: {
      // The folders inside stay empty.
      if (in.nodeid != FuseChannel::kRoot) return channel_.Reply(in.unique, 0);
      const auto read = Fixed<fuse_read_in>(arg, length);
      std::vector<char> out;
      // The offset counts the entries already returned, and names_ is a sorted map, so later calls
      // resume in the same order. There are no "." or ".." entries.
      std::size_t index = 0;
      for (const auto& [name, node] : names_) {
        if (index++ < read.offset) continue;
        // The header is FUSE_NAME_OFFSET bytes, padded with the name to 8. A 5-byte name takes 24
        // + 5 = 29, rounded to 32.
        const std::size_t entry = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        if (out.size() + entry > read.size) break;
        const std::size_t at = out.size();
        out.resize(at + entry, '\0');
        fuse_dirent d{};
        d.ino = node;
        // off is the position after this entry. With names a, b and c and an offset of 1: a is
        // skipped, b gets 2 and c gets 3.
        d.off = index;
        d.namelen = static_cast<std::uint32_t>(name.size());
        d.type = IFTODT(nodes_[node].mode);
        // Only the header is copied; the padding after the name stays zero from the resize.
        std::memcpy(out.data() + at, &d, FUSE_NAME_OFFSET);
        std::memcpy(out.data() + at + FUSE_NAME_OFFSET, name.data(), name.size());
      }
      return channel_.Reply(in.unique, 0, out.data(), out.size());
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = out.st.frsize = 4096;
      out.st.blocks = out.st.bfree = out.st.bavail = kFreeBlocks;
      out.st.files = out.st.ffree = kFreeBlocks;
      // The reported limit, which pathconf(_PC_NAME_MAX) reads back.
      out.st.namelen = nameMax_;
      return channel_.Reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_FSYNC:
    case FUSE_ACCESS:
    case FUSE_DESTROY:
      // Nothing is kept per open or per flush, so these are simply acknowledged.
      return channel_.Reply(in.unique, 0);
    case FUSE_MKDIR: {
      if (in.nodeid != FuseChannel::kRoot) return channel_.Reply(in.unique, EPERM);
      const auto mkdir = Fixed<fuse_mkdir_in>(arg, length);
      const std::size_t skip = std::min(length, sizeof mkdir);
      return Make(in.unique, NameIn(arg + skip, length - skip),
                       Node{{}, static_cast<mode_t>(S_IFDIR | (mkdir.mode & ~mkdir.umask & 07777)), 2});
    }
    case FUSE_SYMLINK: {
      // The link's name, then what it points to.
      if (in.nodeid != FuseChannel::kRoot) return channel_.Reply(in.unique, EPERM);
      const std::string name = NameIn(arg, length);
      const std::size_t skip = std::min(length, name.size() + 1);
      // The target is kept as the node's data, and a link's mode is always 0777.
      return Make(in.unique, name, Node{NameIn(arg + skip, length - skip), S_IFLNK | 0777, 1});
    }
    case FUSE_READLINK: {
      // EINVAL for anything that is not a link, as readlink(2) returns.
      if (!known || !S_ISLNK(nodes_[in.nodeid].mode)) return channel_.Reply(in.unique, EINVAL);
      const std::string& target = nodes_[in.nodeid].data;
      return channel_.Reply(in.unique, 0, target.data(), target.size());
    }
    case FUSE_MKNOD:
    case FUSE_LINK:
      // Device nodes and hard links are refused with EPERM; any other request gets ENOSYS.
      return channel_.Reply(in.unique, EPERM);
    default:
      return channel_.Reply(in.unique, ENOSYS);
  }
}

}  // namespace rc::testing
