#include "testing/gated_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace rc::testing {

namespace {

constexpr std::uint64_t kRoot = FUSE_ROOT_ID;
constexpr std::uint64_t kCacheSeconds = 3600;  // nothing here ever changes
constexpr std::uint64_t kTime = 1700000000;
// Large enough for any request the kernel sends a read-only mount.
constexpr std::size_t kRequestBuffer = 1 << 20;

std::uint64_t NodeOf(std::size_t file) { return file + 2; }

std::optional<std::size_t> FileOf(std::uint64_t node, const std::vector<GatedFile>& files) {
  if (node < 2 || node - 2 >= files.size()) return std::nullopt;
  return static_cast<std::size_t>(node - 2);
}

fuse_attr AttributesOf(std::uint64_t node, const std::vector<GatedFile>& files) {
  fuse_attr a{};
  a.ino = node;
  a.atime = a.mtime = a.ctime = kTime;
  a.uid = ::getuid();
  a.gid = ::getgid();
  a.blksize = 4096;
  if (auto file = FileOf(node, files)) {
    a.mode = S_IFREG | 0644;
    a.nlink = 1;
    a.size = files[*file].size;
    a.blocks = (a.size + 511) / 512;
  } else {
    a.mode = S_IFDIR | 0755;
    a.nlink = 2;
  }
  return a;
}

}  // namespace

GatedFolder::GatedFolder(const std::filesystem::path& mountPoint, std::vector<GatedFile> files, std::uint32_t nameMax)
    : mountPoint_(mountPoint), files_(std::move(files)), nameMax_(nameMax) {
  device_.reset(::open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!device_ || !wake_) {
    error_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  const std::string options = "fd=" + std::to_string(device_.get()) + ",rootmode=40000,user_id=" +
                              std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
  if (::mount("rctest", mountPoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV | MS_RDONLY, options.c_str()) != 0) {
    error_ = std::string("mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  server_ = std::jthread([this](std::stop_token st) { Serve(st); });
}

GatedFolder::~GatedFolder() {
  Release();
  if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  server_.request_stop();
  Wake();
  if (server_.joinable()) server_.join();
  // Closing the device fails whatever the kernel still waits for: nothing hangs on this folder.
}

void GatedFolder::HoldFrom(const std::string& name, std::uint64_t offset) {
  const auto it = std::find_if(files_.begin(), files_.end(), [&](const GatedFile& f) { return f.name == name; });
  if (it == files_.end()) return;
  std::lock_guard lock(mu_);
  holdFrom_[static_cast<std::size_t>(it - files_.begin())] = offset;
  released_ = false;
}

void GatedFolder::HoldAttributesOnceOpened() {
  std::lock_guard lock(mu_);
  holdAttributes_ = true;
  opened_ = false;
  released_ = false;
}

bool GatedFolder::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return held_.wait_for(lock, limit, [&] { return !pending_.empty() || !pendingAttributes_.empty(); });
}

void GatedFolder::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
    holdFrom_.clear();
  }
  Wake();
}

std::uint64_t GatedFolder::BytesServed(const std::string& name) const {
  const auto it = std::find_if(files_.begin(), files_.end(), [&](const GatedFile& f) { return f.name == name; });
  if (it == files_.end()) return 0;
  std::lock_guard lock(mu_);
  const auto served = served_.find(static_cast<std::size_t>(it - files_.begin()));
  return served == served_.end() ? 0 : served->second;
}

void GatedFolder::Wake() {
  if (!wake_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
}

void GatedFolder::Serve(std::stop_token st) {
  std::vector<char> buffer(kRequestBuffer);
  while (!st.stop_requested()) {
    pollfd fds[2] = {{device_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(wake_.get(), &count, sizeof count);
      std::vector<HeldRead> answer;
      std::vector<std::uint64_t> attributes;
      {
        std::lock_guard lock(mu_);
        if (released_) {
          answer.swap(pending_);
          attributes.swap(pendingAttributes_);
        }
      }
      for (const auto& read : answer) AnswerRead(read);
      for (const auto unique : attributes) AnswerRootAttributes(unique);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) return;  // unmounted
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t n = ::read(device_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // ENOENT: the request was withdrawn before it was read.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;  // ENODEV once unmounted
    }
    if (static_cast<std::size_t>(n) >= sizeof(fuse_in_header)) Handle(buffer.data(), static_cast<std::size_t>(n));
  }
}

void GatedFolder::Reply(std::uint64_t unique, int error, const void* data, std::size_t size) {
  fuse_out_header out{};
  out.len = static_cast<std::uint32_t>(sizeof out + size);
  out.error = -error;
  out.unique = unique;
  iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), size}};
  // A reply to a request withdrawn meanwhile is refused (ENOENT): nothing waits for it.
  [[maybe_unused]] const auto n = ::writev(device_.get(), parts, size > 0 ? 2 : 1);
}

void GatedFolder::AnswerRead(const HeldRead& read) {
  const std::uint64_t size = files_[read.file].size;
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
    out.attr_valid = holdAttributes_ ? 0 : kCacheSeconds;
  }
  out.attr = AttributesOf(kRoot, files_);
  Reply(unique, 0, &out, sizeof out);
}

void GatedFolder::Handle(const char* request, std::size_t length) {
  fuse_in_header in;
  std::memcpy(&in, request, sizeof in);
  const char* arg = request + sizeof in;
  const std::size_t total = std::min<std::size_t>(length, in.len);
  const std::size_t argLength = total > sizeof in ? total - sizeof in : 0;

  auto fileOf = [&](std::uint64_t node) { return FileOf(node, files_); };
  auto attrOf = [&](std::uint64_t node) { return AttributesOf(node, files_); };

  switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_in init{};
      std::memcpy(&init, arg, std::min(argLength, sizeof init));
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init.max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = 4096;
      out.time_gran = 1;
      Reply(in.unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_LOOKUP: {
      const std::string name(arg, strnlen(arg, argLength));
      const auto it = std::find_if(files_.begin(), files_.end(), [&](const GatedFile& f) { return f.name == name; });
      if (in.nodeid != kRoot || it == files_.end()) return Reply(in.unique, ENOENT);
      fuse_entry_out out{};
      out.nodeid = NodeOf(static_cast<std::size_t>(it - files_.begin()));
      out.entry_valid = out.attr_valid = kCacheSeconds;
      out.attr = attrOf(out.nodeid);
      return Reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_GETATTR: {
      if (in.nodeid == kRoot) {
        {
          std::lock_guard lock(mu_);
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
      out.fh = in.nodeid;
      // Every read reaches this server, in the size the reader asked for.
      out.open_flags = in.opcode == FUSE_OPEN ? FOPEN_DIRECT_IO : 0;
      return Reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_READ: {
      fuse_read_in read{};
      std::memcpy(&read, arg, std::min(argLength, sizeof read));
      const auto file = fileOf(in.nodeid);
      if (!file) return Reply(in.unique, EISDIR);
      const HeldRead r{in.unique, *file, read.offset, read.size};
      {
        std::lock_guard lock(mu_);
        const auto hold = holdFrom_.find(*file);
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
      for (std::size_t i = read.offset; i < files_.size(); ++i) {
        const std::string& name = files_[i].name;
        const std::size_t entry = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        if (out.size() + entry > read.size) break;
        const std::size_t at = out.size();
        out.resize(at + entry, '\0');
        fuse_dirent d{};
        d.ino = NodeOf(i);
        d.off = i + 1;
        d.namelen = static_cast<std::uint32_t>(name.size());
        d.type = DT_REG;
        std::memcpy(out.data() + at, &d, FUSE_NAME_OFFSET);
        std::memcpy(out.data() + at + FUSE_NAME_OFFSET, name.data(), name.size());
      }
      return Reply(in.unique, 0, out.data(), out.size());
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = out.st.frsize = 4096;
      out.st.namelen = nameMax_;
      return Reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
    case FUSE_ACCESS:
    case FUSE_DESTROY:
      return Reply(in.unique, 0);
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return;  // never answered
    default:
      return Reply(in.unique, ENOSYS);
  }
}

}  // namespace rc::testing
