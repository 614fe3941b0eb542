#pragma once
// The process log and the session audit log.
//
// Process log: Println(tag, values...) writes "YYYY/MM/DD HH:MM:SS <md5 of tag> [values]". The
// caller only formats the line and hands it to one writer task over a bounded queue; when the
// queue is full the oldest waiting line is dropped, so logging never blocks. Until SetLogDir the
// lines go to standard error, then to a rotating file.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/logger/value_format.hpp"

namespace rc::logger {

namespace detail {
void SubmitTagged(std::string_view tag, std::string values);
void SubmitBlock(std::string_view header, std::string_view footer, std::string values);
}  // namespace detail

template <class... Values>
void Println(std::string_view tag, const Values&... values) {
  detail::SubmitTagged(tag, FormatValues(values...));
}

// The error block: ruler, start marker, values, end marker, ruler; no digest. Written at once,
// in the caller's task, like the monitoring block.
template <class... Values>
void PrintError(const Values&... values) {
  detail::SubmitBlock("###########################################\n"
                      "############Error Log Start################",
                      "############Error Log End##################\n"
                      "###########################################",
                      FormatValues(values...));
}

// The monitoring block: its header line, then the values; no digest.
template <class... Values>
void PrintMonitor(const Values&... values) {
  detail::SubmitBlock("###########################################Monitoring Stats", "",
                      FormatValues(values...));
}

// Sends the process log to the rotating file `dir` (cleaned) + "/" + `name` from now on.
void SetLogDir(std::string_view dir, std::string_view name);

// Drops every process log line from now on, before it is queued or written. For a process that
// runs the agent's code millions of times over and wants its results, not its log.
void DiscardProcessLog();

// Waits (at most `limit`) until every line handed over so far has been written or dropped.
bool Flush(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Lower-case hexadecimal MD5 digest of `text`.
std::string Md5Hex(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " of the local time now.
std::string LocalTimePrefix();

// The audit logger as other components hold it.
class Log {
 public:
  virtual ~Log() = default;
  virtual void Close() = 0;
  template <class... Values>
  void Println(const Values&... values) {
    WriteLine(FormatValues(values...));
  }

 protected:
  virtual void WriteLine(std::string values) = 0;
};

// The session audit log: plain lines of date, time and values.
class Logger final : public Log {
 public:
  Logger() = default;  // the empty logger: every call does nothing
  explicit Logger(int fd) : fd_(fd) {}
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Close() override;
  bool IsOpen() const;

 protected:
  void WriteLine(std::string values) override;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
};

// Opens the audit file `dir`/`name` for appending; a file of `maxMB` decimal megabytes or more is
// deleted first. On failure the error comes with an empty logger.
struct NewLoggerResult {
  std::shared_ptr<Logger> logger;
  std::string error;  // empty on success
};
NewLoggerResult NewLogger(std::string_view dir, std::string_view name, long long maxMB);

// Path in clean form: repeated separators, "." and ".." resolved, no trailing separator.
std::string CleanPath(std::string_view path);

}  // namespace rc::logger
