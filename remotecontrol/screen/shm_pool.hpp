#pragma once
// Shared-memory segments the X server captures into. A capture's image refers to its segment
// directly, so nothing is copied out; the segment returns to the pool when the last image that
// uses it is released, and is reused by a later capture.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remotecontrol/screen/x_connection.hpp"

namespace rc::screen {

class ShmSegment {
 public:
  // Creates a private segment, has the server attach it (checked) and removes its id at once, so
  // that nothing is left behind whatever way the process ends. Null when any step fails.
  static std::unique_ptr<ShmSegment> Create(XConnectionPtr conn, std::size_t size, std::string* why);
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  std::uint32_t seg() const { return seg_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  ShmSegment(XConnectionPtr conn, std::uint32_t seg, std::uint8_t* data, std::size_t size)
      : conn_(std::move(conn)), seg_(seg), data_(data), size_(size) {}
  XConnectionPtr conn_;
  std::uint32_t seg_;
  std::uint8_t* data_;
  std::size_t size_;
};

class ShmPool : public std::enable_shared_from_this<ShmPool> {
 public:
  // At most `limit` segments of `segment_size` bytes exist at once.
  ShmPool(XConnectionPtr conn, std::size_t segment_size, int limit)
      : conn_(std::move(conn)), segment_size_(segment_size), limit_(limit) {}

  // Makes the first segment; false when the server refuses shared memory.
  bool Prime(std::string* why);

  // A free segment, a new one within the limit, or null.
  std::shared_ptr<const ShmSegment> Acquire();

  // Releases the free segments; segments still in use are released when their images are.
  void Close();

  std::size_t segment_size() const { return segment_size_; }
  int created() const;

 private:
  void Return(ShmSegment* s);

  XConnectionPtr conn_;
  const std::size_t segment_size_;
  const int limit_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<ShmSegment>> free_;
  int created_ = 0;
  bool closed_ = false;
};

}  // namespace rc::screen
