/*
 * Small process-wide helpers. It writes text to a file atomically with mode 0600 and logs
 * failures, and it draws lists of random integers from one shared, mutex-guarded generator. It
 * also runs a program under a time limit and returns its status, and it uses that to call a probe
 * program for one second with a display and an X authority file.
 */
#include <mutex>
#include <random>

#include "internal/commonutils/files/file_writer.hpp"
#include "internal/commonutils/process/run_with_timeout.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::utils {

// Returns the writer's error text, which is empty on success, so callers can test it with empty().
std::string WriteFile(std::string_view text, const std::string& path) {
  const std::string err = commonutils::files::WriteFileAtomic(path, text, 0600);
  if (!err.empty()) logger::Println("Utils::scheduleWriteUser:: ", std::string("error opening file: "), err);
  return err;
}

std::vector<int> RandomArrayGenerator(int n) {
  static std::mutex mu;
  // Seeded once, on the first call, from the steady clock. The mutex serialises every draw because
  // the generator is shared by all threads.
  static std::mt19937 generator(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::vector<int> out;
  if (n <= 0) return out;
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::lock_guard lock(mu);
  out.reserve(static_cast<std::size_t>(n));
  // Each value lies in 10024 to 10024 + n - 1 and is drawn independently, so duplicates are
  // possible: n = 3 gives three values from 10024 to 10026.
  for (int i = 0; i < n; ++i) out.push_back(10024 + pick(generator));
  return out;
}

int timeOutFunction(const std::string& program, int seconds, const std::vector<std::string>& arguments) {
  return commonutils::process::TimedRun(program, arguments, std::chrono::seconds(seconds)).status;
}

void InvokeMouse(const std::string& probePath, const std::string& display, const std::string& xauthority) {
  logger::Println("Utils::InvokeMouse::", std::string(" Invoking mouse"));
  // The probe is skipped only when both are empty; either one alone is enough to call it.
  if (display.empty() && xauthority.empty()) return;
  timeOutFunction(probePath, 1, {"-x", xauthority, "-d", display, "-o", "M"});
}

}  // namespace rc::utils
