#pragma once
// Sends the process log to a file of a temporary folder so that a test can look for the lines it
// caused: Mark() before the step, then Since() or Has() after it.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/logger/logger.hpp"
#include "testing/temp_dir.hpp"

namespace rc::testing {

class LogCapture {
 public:
  LogCapture() { logger::SetLogDir(dir_.path().string(), "capture.log"); }

  void Mark() { mark_ = All().size(); }
  std::string Since() {
    const std::string all = All();
    return mark_ <= all.size() ? all.substr(mark_) : all;
  }
  // A line with the digest of `tag` and exactly these formatted values, since the mark.
  bool Has(std::string_view tag, std::string_view values) {
    const std::string want = (tag.empty() ? std::string() : logger::Md5Hex(tag) + " ") + std::string(values) + "\n";
    return Since().find(want) != std::string::npos;
  }

 private:
  std::string All() {
    logger::Flush();
    std::ifstream in(dir_.path() / "capture.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  std::size_t mark_ = 0;
};

// The test program's one capture: the log has one destination per process, so every test file of
// a program reads the same one.
inline LogCapture& ProcessLog() {
  static LogCapture capture;
  return capture;
}

}  // namespace rc::testing
