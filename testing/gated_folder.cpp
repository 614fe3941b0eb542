/*
 * Serves a fixed list of files, read-only, through FuseChannel: node 1 is the root folder and file
 * index i is node i + 2, and contents come from ByteAt, so no storage is used. Handle runs on the
 * channel's task. Reads at or past a file's hold offset and, once armed and the folder opened,
 * root attribute requests are parked in pending lists under mu_ and announced on held_. Release
 * sets released_ and wakes the channel, whose woken callback AnswerHeld drains the lists on that
 * same task. served_ counts the bytes handed out per file.
 */
#include "testing/gated_folder.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace rc::testing {

namespace {

// Lifetime of entries and attributes in the kernel's cache.
constexpr std::uint64_t kCacheSeconds = 3600;  // nothing here ever changes

// Node 1 is the FUSE root, so files start at 2: file 0 is node 2.
std::uint64_t NodeOf(std::size_t file) { return file + 2; }

std::optional<std::size_t> FileOf(std::uint64_t node, const std::vector<GatedFile>& files) {
  // With two files, nodes 2 and 3 map to indexes 0 and 1; node 1 (the root) and node 4 give
  // nullopt.
  if (node < 2 || node - 2 >= files.size()) return std::nullopt;
  return static_cast<std::size_t>(node - 2);
}

fuse_attr AttributesOf(std::uint64_t node, const std::vector<GatedFile>& files) {
  // Any node that is not a file gets the root folder's attributes, with link count 2.
  if (auto file = FileOf(node, files)) return FuseChannel::Attributes(node, S_IFREG | 0644, 1, files[*file].size);
  return FuseChannel::Attributes(node, S_IFDIR | 0755, 2, 0);
}

}  // namespace

GatedFolder::GatedFolder(const std::filesystem::path& mountPoint, std::vector<GatedFile> files, std::uint32_t nameMax)
    : mountPoint_(mountPoint), files_(std::move(files)), nameMax_(nameMax), channel_(mountPoint, true) {
  // Serving starts at once; when the mount failed, Serve does nothing.
  channel_.Serve([this](const fuse_in_header& in, const char* arg, std::size_t length) { Handle(in, arg, length); },
                 [this] { AnswerHeld(); });
}

GatedFolder::~GatedFolder() {
  // Release first wakes the task to answer parked requests; Stop then unmounts and joins it.
  Release();
  channel_.Stop();
}

void GatedFolder::HoldFrom(const std::string& name, std::uint64_t offset) {
  const auto it = std::find_if(files_.begin(), files_.end(), [&](const GatedFile& f) { return f.name == name; });
  // An unknown name is ignored.
  if (it == files_.end()) return;
  std::lock_guard lock(mu_);
  holdFrom_[static_cast<std::size_t>(it - files_.begin())] = offset;
  // Clears an earlier Release, so holding resumes.
  released_ = false;
}

void GatedFolder::HoldAttributesOnceOpened() {
  std::lock_guard lock(mu_);
  holdAttributes_ = true;
  // Only an open that comes after this call arms the hold.
  opened_ = false;
  released_ = false;
}

bool GatedFolder::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate makes requests already parked before the call return true at once; a timeout
  // returns false.
  return held_.wait_for(lock, limit, [&] { return !pending_.empty() || !pendingAttributes_.empty(); });
}

void GatedFolder::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
    // released_ stays true until the next Hold call, so new reads are answered straight away.
    holdFrom_.clear();
  }
  // Answering happens on the channel's task through AnswerHeld, not on the caller's thread.
  channel_.Wake();
}

std::uint64_t GatedFolder::BytesServed(const std::string& name) const {
  const auto it = std::find_if(files_.begin(), files_.end(), [&](const GatedFile& f) { return f.name == name; });
  if (it == files_.end()) return 0;
  std::lock_guard lock(mu_);
  const auto served = served_.find(static_cast<std::size_t>(it - files_.begin()));
  return served == served_.end() ? 0 : served->second;
}

void GatedFolder::AnswerHeld() {
  std::vector<HeldRead> answer;
  std::vector<std::uint64_t> attributes;
  {
    std::lock_guard lock(mu_);
    // If a Hold call cleared released_ before this ran, the parked requests stay parked.
    if (released_) {
      // The lists are taken under the lock, and the replies are sent outside it.
      answer.swap(pending_);
      attributes.swap(pendingAttributes_);
    }
  }
  for (const auto& read : answer) AnswerRead(read);
  for (const auto unique : attributes) AnswerRootAttributes(unique);
}

void GatedFolder::AnswerRead(const HeldRead& read) {
  const std::uint64_t size = files_[read.file].size;
  // Clamped to the file's size: for a 10-byte file, offset 0 and size 64 give end 10, so 10 bytes;
  // offset 20 starts at min(20, 10) = 10 and yields nothing.
  const std::uint64_t end = std::min<std::uint64_t>(size, read.offset + read.size);
  std::string data;
  for (std::uint64_t i = std::min(read.offset, size); i < end; ++i) data.push_back(ByteAt(i));
  {
    std::lock_guard lock(mu_);
    served_[read.file] += data.size();
  }
  Reply(read.unique, 0, data.data(), data.size());
}

void GatedFolder::AnswerRootAttributes(std::uint64_t unique) {
  fuse_attr_out out{};
  {
    std::lock_guard lock(mu_);
    // While the hold is armed, attr_valid 0 keeps the kernel from caching, so every stat of the
    // folder reaches Handle.
    out.attr_valid = holdAttributes_ ? 0 : kCacheSeconds;
  }
  out.attr = AttributesOf(FuseChannel::kRoot, files_);
  Reply(unique, 0, &out, sizeof out);
}

void GatedFolder::Handle(const fuse_in_header& in, const char* arg, std::size_t argLength) {
  auto fileOf = [&](std::uint64_t node) { return FileOf(node, files_); };
  auto attrOf = [&](std::uint64_t node) { return AttributesOf(node, files_); };

  switch (in.opcode) {
    case FUSE_LOOKUP: {
      const std::string name(arg, strnlen(arg, argLength));
      const auto it = std::find_if(files_.begin(), files_.end(), [&](const GatedFile& f) { return f.name == name; });
      // Only the root folder has entries, and names must match exactly.
      if (in.nodeid != FuseChannel::kRoot || it == files_.end()) return Reply(in.unique, ENOENT);
      fuse_entry_out out{};
      out.nodeid = NodeOf(static_cast<std::size_t>(it - files_.begin()));
      out.entry_valid = out.attr_valid = kCacheSeconds;
      out.attr = attrOf(out.nodeid);
      return Reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_GETATTR: {
      if (in.nodeid == FuseChannel::kRoot) {
        {
          std::lock_guard lock(mu_);
          // Parked only after an OPENDIR since HoldAttributesOnceOpened and before Release.
          if (holdAttributes_ && opened_ && !released_) {
            pendingAttributes_.push_back(in.unique);
            held_.notify_all();
            return;
          }
        }
        return AnswerRootAttributes(in.unique);
      }
      if (!fileOf(in.nodeid)) return Reply(in.unique, ENOENT);
      fuse_attr_out out{};
      out.attr_valid = kCacheSeconds;
      out.attr = attrOf(in.nodeid);
      return Reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      if (in.opcode == FUSE_OPENDIR) {
        std::lock_guard lock(mu_);
        opened_ = true;
      }
      fuse_open_out out{};
      // The handle is the node id.
      out.fh = in.nodeid;
      // Every read reaches this server, in the size the reader asked for.
      out.open_flags = in.opcode == FUSE_OPEN ? FOPEN_DIRECT_IO : 0;
      return Reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_READ: {
      fuse_read_in read{};
      std::memcpy(&read, arg, std::min(argLength, sizeof read));
      const auto file = fileOf(in.nodeid);
      // Any node that is not a file, the root included, is refused with EISDIR.
      if (!file) return Reply(in.unique, EISDIR);
      const HeldRead r{in.unique, *file, read.offset, read.size};
      {
        std::lock_guard lock(mu_);
        const auto hold = holdFrom_.find(*file);
        // With a hold at 8192, a read at offset 4096 is answered and a read at 8192 is parked.
        if (!released_ && hold != holdFrom_.end() && read.offset >= hold->second) {
          pending_.push_back(r);
          held_.notify_all();
          return;
        }
      }
      return AnswerRead(r);
    }
    case FUSE_READDIR: {
      fuse_read_in read{};
      std::memcpy(&read, arg, std::min(argLength, sizeof read));
      std::vector<char> out;
      // The offset is the index of the next entry; each entry's off is i + 1, so the next READDIR
      // resumes after it. No "." or ".." entries are listed.
      for (std::size_t i = read.offset; i < files_.size(); ++i) {
        const std::string& name = files_[i].name;
        // Record size: the fixed header plus the name, rounded up to a multiple of 8 bytes.
        const std::size_t entry = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        // Stops when the next record would overflow the reader's buffer; the rest come in a later
        // READDIR.
        if (out.size() + entry > read.size) break;
        const std::size_t at = out.size();
        out.resize(at + entry, '\0');
        fuse_dirent d{};
        d.ino = NodeOf(i);
        d.off = i + 1;
        d.namelen = static_cast<std::uint32_t>(name.size());
        d.type = DT_REG;
        // Only the header part of fuse_dirent is copied; the padding after the name stays zero
        // from the resize.
        std::memcpy(out.data() + at, &d, FUSE_NAME_OFFSET);
        std::memcpy(out.data() + at + FUSE_NAME_OFFSET, name.data(), name.size());
      }
      return Reply(in.unique, 0, out.data(), out.size());
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = out.st.frsize = 4096;
      // Reports the name limit given to the constructor.
      out.st.namelen = nameMax_;
      return Reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_ACCESS:
    case FUSE_DESTROY:
      // Acknowledged with an empty reply.
      return Reply(in.unique, 0);
    default:
      // Everything else, writes included, gets ENOSYS.
      return Reply(in.unique, ENOSYS);
  }
}

}  // namespace rc::testing
