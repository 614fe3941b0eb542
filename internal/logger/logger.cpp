/*
 * Holds the process log and the session audit log. Process log lines get a local time prefix and a
 * cached MD5 of their tag. They go through an asynchronous spdlog logger whose single writer
 * thread drains a bounded queue, dropping the oldest line when it is full. Error and monitoring
 * blocks skip the queue and are written straight to the same sink. Submit and WriteNow count what
 * they hand over, and Flush waits until the sink's count plus the dropped count reaches it. Each
 * audit Logger owns one descriptor and writes to it under its mutex.
 */
#include "internal/logger/logger.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "internal/logger/rotating_file_sink.hpp"

namespace rc::logger {

namespace {

// Capacity of the queue in lines; past it, overrun_oldest drops the oldest waiting line instead of
// blocking the caller.
constexpr std::size_t kQueueLines = 8192;

struct ProcessLog {
  // The pool has one worker thread, so queued lines reach the sink in the order they were
  // submitted.
  ProcessLog()
      : sink(std::make_shared<RotatingFileSink>()),
        pool(std::make_shared<spdlog::details::thread_pool>(kQueueLines, 1)),
        logger(std::make_shared<spdlog::async_logger>("process", sink, pool,
                                                      spdlog::async_overflow_policy::overrun_oldest)) {
    // Only the message is written, because the caller has already built the whole line, prefix
    // included.
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::info);
  }

  void Submit(std::string line) {
    // Discarded lines are not counted either, so Flush never waits for lines that will never
    // arrive.
    if (discarding.load(std::memory_order_relaxed)) return;
    submitted.fetch_add(1);
    logger->info(line);
  }

  // Written in the caller's task, past the queue: nothing that ends the process afterwards can
  // lose it. The sink's own lock keeps it whole against the writer task.
  void WriteNow(const std::string& text) {
    if (discarding.load(std::memory_order_relaxed)) return;
    submitted.fetch_add(1);
    // Goes to the sink directly, so queued lines submitted earlier may be written after this
    // block.
    const spdlog::details::log_msg msg(spdlog::source_loc{}, logger->name(), spdlog::level::info, text);
    sink->log(msg);
  }

  std::shared_ptr<RotatingFileSink> sink;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
  // Every line handed to the queue or the sink. Flush compares it with the sink's lines_seen plus
  // the pool's overrun count.
  std::atomic<std::size_t> submitted{0};
  std::atomic<bool> discarding{false};

  std::mutex digest_mu;
  // Tag to MD5 hexadecimal. It grows by one entry for each distinct tag and is guarded by
  // digest_mu.
  std::unordered_map<std::string, std::string> digests;
};

ProcessLog& Process() {
  // Never destroyed: lines may be logged from tasks that outlive main.
  static ProcessLog* log = new ProcessLog();
  return *log;
}

std::string DigestOf(ProcessLog& log, std::string_view tag) {
  std::lock_guard lock(log.digest_mu);
  auto it = log.digests.find(std::string(tag));
  if (it != log.digests.end()) return it->second;
  // The miss and the insert happen under one lock, so each tag is hashed at most once.
  return log.digests.emplace(std::string(tag), Md5Hex(tag)).first->second;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A partial write is continued from where it stopped. Any error other than EINTR drops the
    // rest of the line without reporting it.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string Md5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 gives 16 bytes, so len is 16 and the result is 32 hexadecimal characters.
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0x0f];
  }
  return out;
}

std::string LocalTimePrefix() {
  // The formatted second is cached per thread: the clock is read per line, localtime_r is not.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[64];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    // The year is stored counted from 1900 and the month from 0, so tm_mon 0 prints as "01".
    std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  return cached;
}

namespace detail {

void SubmitTagged(std::string_view tag, std::string values) {
  auto& log = Process();
  std::string line = LocalTimePrefix();
  // An empty tag adds neither a digest nor its separating space.
  if (!tag.empty()) {
    line += DigestOf(log, tag);
    line += ' ';
  }
  line += values;
  log.Submit(std::move(line));
}

void SubmitBlock(std::string_view header, std::string_view footer, std::string values) {
  // One write, so no other line can fall inside the block.
  const std::string prefix = LocalTimePrefix();
  std::string block;
  // Splits at each newline and prefixes every piece, joining pieces with "\n" and leaving no
  // trailing newline. With header "A\nB" and values "v", the block is prefix A, prefix B, prefix v
  // on three lines. A trailing "\n" in the text adds no empty line, and an empty footer adds
  // nothing.
  auto add_lines = [&](std::string_view text) {
    while (!text.empty()) {
      const auto nl = text.find('\n');
      if (!block.empty()) block += '\n';
      block += prefix;
      block += text.substr(0, nl);
      // With no further newline the view becomes empty, which ends the loop.
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
  };
  add_lines(header);
  add_lines(values);
  add_lines(footer);
  Process().WriteNow(block);
}

}  // namespace detail

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Using <= visits the last element even when the path ends in "/". Then pos passes the end and
  // the loop stops.
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      // Only a real name is removed. A leading ".." is kept on a relative path and dropped at the
      // root, so "../../a" stays as it is and "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    pos = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

void SetLogDir(std::string_view dir, std::string_view name) {
  // Waits, up to the default limit, for lines already handed over, so they reach the sink before
  // it changes file.
  Flush();
  Process().sink->SetFile(CleanPath(dir) + "/" + std::string(name));
}

void DiscardProcessLog() { Process().discarding.store(true); }

bool Flush(std::chrono::milliseconds limit) {
  auto& log = Process();
  // Taken once, so lines submitted while waiting are not waited for.
  const std::size_t target = log.submitted.load();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every millisecond and gives up with false at the deadline.
  while (log.sink->lines_seen() + log.pool->overrun_counter() < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Logger::~Logger() { Close(); }

bool Logger::IsOpen() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  // Under the same mutex as WriteLine, so no write can use the descriptor while it is being
  // closed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Logger::WriteLine(std::string values) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  std::string line = LocalTimePrefix();
  line += values;
  line += '\n';
  WriteAll(fd_, line);
}

NewLoggerResult NewLogger(std::string_view dir, std::string_view name, long long maxMB) {
  const std::string path = (std::filesystem::path(dir) / name).string();
  struct stat st {};
  // Decimal megabytes rounded down: with maxMB 5, 5000000 bytes gives 5 and the file is deleted,
  // while 4999999 gives 4 and it is kept. With maxMB 0, any existing regular file is deleted.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size / 1000000 >= maxMB) {
    ::unlink(path.c_str());
  }
  // O_APPEND puts every write at the end. O_NOFOLLOW makes the open fail when the last part of the
  // path is a symbolic link. The 0666 mode is reduced by the process umask.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    // On failure the caller still gets a logger, an empty one whose calls do nothing, next to the
    // error text.
    return {std::make_shared<Logger>(), "open " + path + ": " + std::strerror(errno)};
  }
  return {std::make_shared<Logger>(fd), ""};
}

}  // namespace rc::logger
