#include "remotecontrol/screen/shm_pool.hpp"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/shm.h>

namespace rc::screen {

namespace {

// ThreadSanitizer does not see shmat, so a segment attached where a finished thread's stack
// used to be inherits that stack's shadow and every read of it is reported as a race. Under
// ThreadSanitizer the range is first taken with mmap, which it does see, and the segment
// attached over it.
void* Attach(int id, std::size_t size) {
#if defined(__SANITIZE_THREAD__)
  void* reserved = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved != MAP_FAILED) {
    void* addr = shmat(id, reserved, SHM_REMAP);
    if (addr != reinterpret_cast<void*>(-1)) return addr;
    munmap(reserved, size);
  }
#else
  (void)size;
#endif
  return shmat(id, nullptr, 0);
}

}  // namespace

std::unique_ptr<ShmSegment> ShmSegment::Create(XConnectionPtr conn, std::size_t size, std::string* why) {
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) {
    if (why) *why = "shmget failed";
    return nullptr;
  }
  void* addr = Attach(id, size);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    if (why) *why = "shmat failed";
    return nullptr;
  }
  xcb_connection_t* c = conn->get();
  const std::uint32_t seg = xcb_generate_id(c);
  XPtr<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0)));
  // Attached or refused, the id is no longer needed: the memory lives while someone has it attached.
  shmctl(id, IPC_RMID, nullptr);
  if (err || conn->HasError()) {
    shmdt(addr);
    if (why) *why = "MIT-SHM attach refused";
    return nullptr;
  }
  return std::unique_ptr<ShmSegment>(new ShmSegment(std::move(conn), seg, static_cast<std::uint8_t*>(addr), size));
}

ShmSegment::~ShmSegment() {
  xcb_connection_t* c = conn_->get();
  if (!conn_->HasError()) {
    xcb_shm_detach(c, seg_);
    xcb_flush(c);
  }
  shmdt(data_);
}

bool ShmPool::Prime(std::string* why) {
  auto s = ShmSegment::Create(conn_, segment_size_, why);
  if (!s) return false;
  std::lock_guard lock(mu_);
  ++created_;
  free_.push_back(std::move(s));
  return true;
}

std::shared_ptr<const ShmSegment> ShmPool::Acquire() {
  std::unique_ptr<ShmSegment> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    if (!free_.empty()) {
      s = std::move(free_.back());
      free_.pop_back();
    } else if (created_ < limit_) {
      ++created_;
    } else {
      return nullptr;
    }
  }
  if (!s) {
    s = ShmSegment::Create(conn_, segment_size_, nullptr);
    if (!s) {
      std::lock_guard lock(mu_);
      --created_;
      return nullptr;
    }
  }
  std::weak_ptr<ShmPool> pool = weak_from_this();
  return std::shared_ptr<const ShmSegment>(s.release(), [pool](const ShmSegment* seg) {
    auto* mine = const_cast<ShmSegment*>(seg);
    if (auto p = pool.lock()) {
      p->Return(mine);
    } else {
      delete mine;
    }
  });
}

void ShmPool::Return(ShmSegment* s) {
  std::unique_ptr<ShmSegment> owned(s);
  std::lock_guard lock(mu_);
  if (closed_) {
    --created_;
    return;  // released with `owned`
  }
  free_.push_back(std::move(owned));
}

void ShmPool::Close() {
  std::vector<std::unique_ptr<ShmSegment>> drop;
  std::lock_guard lock(mu_);
  closed_ = true;
  created_ -= static_cast<int>(free_.size());
  drop.swap(free_);
}

int ShmPool::created() const {
  std::lock_guard lock(mu_);
  return created_;
}

}  // namespace rc::screen
