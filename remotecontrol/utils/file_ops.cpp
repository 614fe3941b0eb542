#include <algorithm>
#include <iostream>
#include <mutex>
#include <filesystem>
#include <random>

#include "internal/commonutils/run_with_timeout.hpp"
#include "internal/commonutils/file_writer.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/utils/utils.hpp"

namespace rc::utils {

namespace fs = std::filesystem;

std::string WriteFile(std::string_view text, const std::string& path) {
  const std::string err = commonutils::WriteFileAtomic(path, text, 0600);
  if (!err.empty()) logger::Println("Utils::scheduleWriteUser:: ", std::string("error opening file: "), err);
  return err;
}

std::vector<int> RandomArrayGenerator(int n) {
  static std::mutex mu;
  static std::mt19937 generator(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::vector<int> out;
  if (n <= 0) return out;
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::lock_guard lock(mu);
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(10024 + pick(generator));
  return out;
}

void DoSelectiveUninstall(const std::string& root, const std::vector<std::string>& keep) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return;
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    std::error_code sec;
    const bool is_dir = e.is_directory(sec) && !e.is_symlink(sec);
    if (is_dir) {
      std::cout << e.path().string() << "\n";
      fs::remove_all(e.path(), sec);
      continue;
    }
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    fs::remove(e.path(), sec);
  }
  std::cout.flush();
}

int timeOutFunction(const std::string& program, int seconds, const std::vector<std::string>& arguments) {
  return commonutils::TimedRun(program, arguments, std::chrono::seconds(seconds)).status;
}

void InvokeMouse(const std::string& probePath, const std::string& display, const std::string& xauthority) {
  logger::Println("Utils::InvokeMouse::", std::string(" Invoking mouse"));
  if (display.empty() && xauthority.empty()) return;
  timeOutFunction(probePath, 1, {"-x", xauthority, "-d", display, "-o", "M"});
}

}  // namespace rc::utils
