/*
 * Mounts a FUSE file system on a folder by opening /dev/fuse and passing that descriptor to
 * mount(2), then runs a jthread that polls the device together with an eventfd. The thread answers
 * the kernel's INIT handshake itself, drops forget and interrupt messages, and passes every other
 * request to the handler given to Serve. Replies go back through Reply as a header followed by an
 * optional payload. Wake writes to the eventfd so that the thread runs the woken callback; Stop
 * detaches the mount, asks the thread to stop and wakes it before joining.
 */
#include "testing/fuse_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace rc::testing {

namespace {
// Large enough for any request the kernel sends with the largest write allowed below.
constexpr std::size_t kRequestBuffer = 1 << 20;
// The largest write the kernel may send in one request, announced in Init; kRequestBuffer is far
// larger, so a whole request always fits.
constexpr std::uint32_t kMaxWrite = 4096;
}  // namespace

FuseChannel::FuseChannel(const std::filesystem::path& mountPoint, bool readOnly) : mountPoint_(mountPoint) {
  // Non-blocking, so a read after poll that finds the request already gone returns EAGAIN instead
  // of stalling the task, which must also keep watching the wake descriptor.
  device_.reset(::open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!device_ || !wake_) {
    error_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  // The kernel is handed the open device descriptor; rootmode gives the root's file type in octal
  // (a directory), and user_id/group_id make this process the mount's owner.
  const std::string options = "fd=" + std::to_string(device_.get()) + ",rootmode=40000,user_id=" +
                              std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
  const unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  // On failure mounted_ stays false, so Serve starts no task and Error() explains why.
  if (::mount("rctest", mountPoint_.c_str(), "fuse", flags, options.c_str()) != 0) {
    error_ = std::string("mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

fuse_attr FuseChannel::Attributes(std::uint64_t node, std::uint32_t mode, std::uint32_t links, std::uint64_t size) {
  fuse_attr a{};
  a.ino = node;
  a.atime = a.mtime = a.ctime = kFileTime;
  a.uid = ::getuid();
  a.gid = ::getgid();
  a.blksize = 4096;
  a.mode = mode;
  a.nlink = links;
  a.size = size;
  // Counts 512-byte units, rounded up: a size of 1000 gives (1000 + 511) / 512 = 2.
  a.blocks = (size + 511) / 512;
  return a;
}

void FuseChannel::Serve(Handler handle, std::function<void()> woken) {
  if (!mounted_) return;
  server_ = std::jthread([this, handle = std::move(handle), woken = std::move(woken)](std::stop_token st) {
    Run(st, handle, woken);
  });
}

void FuseChannel::Stop() {
  // MNT_DETACH unmounts even while the folder is busy.
  if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  mounted_ = false;
  server_.request_stop();
  // The task may sit in poll with no timeout; the eventfd write makes poll return so the loop sees
  // the stop request.
  Wake();
  if (server_.joinable()) server_.join();
}

void FuseChannel::Wake() {
  if (!wake_) return;
  const std::uint64_t one = 1;
  // The eventfd adds one to its counter; a failed write is ignored, since any nonzero count
  // already keeps it readable.
  [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
}

void FuseChannel::Run(std::stop_token st, const Handler& handle, const std::function<void()>& woken) {
  std::vector<char> buffer(kRequestBuffer);
  while (!st.stop_requested()) {
    pollfd fds[2] = {{device_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the counter to zero, so several Wakes before the task runs give a single
      // woken call.
      [[maybe_unused]] const auto n = ::read(wake_.get(), &count, sizeof count);
      if (woken) woken();
    }
    // Checked after the wake handling, so a pending woken call still runs before the task ends on
    // an unmount.
    if (fds[0].revents & (POLLERR | POLLHUP)) return;  // unmounted
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t n = ::read(device_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // ENOENT: the request was withdrawn before it was read.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;  // ENODEV once unmounted
    }
    // A read shorter than a header cannot be parsed and is dropped unanswered.
    if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in;
    std::memcpy(&in, buffer.data(), sizeof in);
    // Bounds the argument by both the bytes read and the header's length: with n = 80, in.len = 80
    // and a 40-byte header, length is 40.
    const std::size_t total = std::min<std::size_t>(static_cast<std::size_t>(n), in.len);
    const std::size_t length = total > sizeof in ? total - sizeof in : 0;
    const char* arg = buffer.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT:
        Init(in, arg, length);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        // The kernel expects no reply to these.
        break;  // never answered
      default:
        handle(in, arg, length);
    }
  }
}

void FuseChannel::Init(const fuse_in_header& in, const char* arg, std::size_t length) {
  fuse_init_in init{};
  std::memcpy(&init, arg, std::min(length, sizeof init));
  fuse_init_out out{};
  out.major = FUSE_KERNEL_VERSION;
  out.minor = FUSE_KERNEL_MINOR_VERSION;
  out.max_readahead = init.max_readahead;
  out.max_background = 16;
  out.congestion_threshold = 12;
  out.max_write = kMaxWrite;
  out.time_gran = 1;
  Reply(in.unique, 0, &out, sizeof out);
}

void FuseChannel::Reply(std::uint64_t unique, int error, const void* data, std::size_t size) {
  fuse_out_header out{};
  out.len = static_cast<std::uint32_t>(sizeof out + size);
  // FUSE carries a negated errno, so Reply(u, ENOENT) sends -ENOENT; zero means success.
  out.error = -error;
  out.unique = unique;
  // When size is 0 only the header is written.
  iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), size}};
  // A reply to a request withdrawn meanwhile is refused (ENOENT): nothing waits for it.
  [[maybe_unused]] const auto n = ::writev(device_.get(), parts, size > 0 ? 2 : 1);
}

}  // namespace rc::testing
