#include "internal/logger/rotating_file_sink.hpp"

#include "internal/logger/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

namespace rc::logger {
namespace fs = std::filesystem;

namespace {

void WriteAll(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors of the log are ignored
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

// "2026-03-07T09-05-01.000" of the UTC time now.
std::string BackupStamp() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::size_t maxSize, std::size_t maxBackups)
    : maxSize_(maxSize), maxBackups_(maxBackups) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileSink::SetFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = path;
  size_ = 0;
  retryAt_ = 0;
  rotationFailed_ = false;
  // The directory exists from now on, so that other files placed beside the log can be opened.
  if (!path_.empty()) OpenLocked();
}

std::size_t RotatingFileSink::lines_seen() const { return lines_seen_.load(); }

bool RotatingFileSink::OpenLocked() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  const fs::path p(path_);
  if (p.has_parent_path() && !fs::exists(p.parent_path(), ec)) {
    fs::create_directories(p.parent_path(), ec);
    ::chmod(p.parent_path().c_str(), 0744);
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return true;
}

void RotatingFileSink::RotateLocked() {
  const fs::path p(path_);
  const std::string stem = p.stem().string(), ext = p.extension().string();
  fs::path backup;
  // Two rotations within one millisecond must not overwrite a backup.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    backup = p.parent_path() / (stem + "-" + BackupStamp() + ext);
    if (!fs::exists(backup)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The live file stays open until its content is safe under the backup name: when the rename
  // fails, the lines go on into the same file instead of being truncated away.
  std::error_code ec;
  fs::rename(p, backup, ec);
  if (ec) {
    if (!rotationFailed_) {
      rotationFailed_ = true;
      const std::string line = LocalTimePrefix() + "[log rotation failed, appending to the live file: " +
                               ec.message() + "]\n";
      WriteAll(fd_, line.data(), line.size());
      size_ += line.size();
    }
    // Tried again once the file has grown by another full size, not on every line.
    retryAt_ = size_ + maxSize_;
    return;
  }
  rotationFailed_ = false;
  retryAt_ = 0;
  struct stat st {};
  const bool had_mode = ::fstat(fd_, &st) == 0;
  ::close(fd_);
  fd_ = -1;
  const mode_t mode = had_mode ? (st.st_mode & 07777) : 0644;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ >= 0) ::fchmod(fd_, mode);
  size_ = 0;
  PruneBackupsLocked();
}

void RotatingFileSink::PruneBackupsLocked() {
  const fs::path p(path_);
  const std::string prefix = p.stem().string() + "-", ext = p.extension().string();
  // A backup name: prefix, 23 characters of time stamp, extension.
  std::vector<fs::path> backups;
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 23 + ext.size() && name.starts_with(prefix) && name.ends_with(ext) &&
        name[prefix.size() + 10] == 'T') {
      backups.push_back(it->path());
    }
  }
  if (backups.size() <= maxBackups_) return;
  std::sort(backups.begin(), backups.end());  // the time stamp sorts oldest first
  for (std::size_t i = 0; i + maxBackups_ < backups.size(); ++i) fs::remove(backups[i], ec);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (path_.empty()) {
    WriteAll(STDERR_FILENO, formatted.data(), formatted.size());
  } else if (OpenLocked()) {
    if (size_ > 0 && size_ + formatted.size() > std::max(maxSize_, retryAt_)) RotateLocked();
    if (fd_ >= 0) {
      WriteAll(fd_, formatted.data(), formatted.size());
      size_ += formatted.size();
    }
  }
  lines_seen_.fetch_add(1);
}

}  // namespace rc::logger
