#pragma once
// The process log's spdlog sink: standard error until a file is set, then a file that rotates
// when a write would take it past its size limit. A rotated file is renamed to
// <base>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>; the oldest backups beyond the limit are removed.

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

namespace rc::logger {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t kMaxSize = 1024 * 1024;
  static constexpr std::size_t kMaxBackups = 10;

  explicit RotatingFileSink(std::size_t maxSize = kMaxSize, std::size_t maxBackups = kMaxBackups);
  ~RotatingFileSink() override;

  // Switches to `path` (creating its directory); an empty path goes back to standard error.
  void SetFile(const std::string& path);

  // Lines handed to this sink so far (written or failed).
  std::size_t lines_seen() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  bool OpenLocked();
  void RotateLocked();
  void PruneBackupsLocked();

  const std::size_t maxSize_;
  const std::size_t maxBackups_;
  std::string path_;
  int fd_ = -1;
  std::size_t size_ = 0;
  std::size_t retryAt_ = 0;      // after a failed rotation: the size at which to try again
  bool rotationFailed_ = false;  // the failure has been written to the file once
  std::atomic<std::size_t> lines_seen_{0};
};

}  // namespace rc::logger
