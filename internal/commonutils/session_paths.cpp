/*
 * Keeps a process-wide map from path to kind behind one mutex: remembering adds or overwrites, so
 * the later kind wins for a path entered twice, forgetting erases, and RemoveSessionPaths empties
 * the map under the lock and then tries to delete each path, counting only those removed.
 */
#include "internal/commonutils/session_paths.hpp"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace rc::commonutils {

namespace {

struct Entered {
  std::mutex mu;
  std::map<std::string, SessionPathKind> paths;
};

Entered& Process() {
  // Never destroyed: tasks still running at the process's end may still call in.
  static auto* entered = new Entered;
  return *entered;
}

}  // namespace

void RememberSessionPath(const std::string& path, SessionPathKind kind) {
  Entered& e = Process();
  std::lock_guard lock(e.mu);
  e.paths[path] = kind;
}

void ForgetSessionPath(const std::string& path) {
  Entered& e = Process();
  std::lock_guard lock(e.mu);
  e.paths.erase(path);
}

std::size_t RemoveSessionPaths() {
  std::map<std::string, SessionPathKind> paths;
  {
    Entered& e = Process();
    std::lock_guard lock(e.mu);
    // Swapping the map out lets removal run unlocked; paths entered meanwhile wait for a later
    // call.
    paths.swap(e.paths);
  }
  std::size_t removed = 0;
  for (const auto& [path, kind] : paths) {
    std::error_code ec;
    if (kind == SessionPathKind::Folder) {
      if (std::filesystem::remove_all(path, ec) > 0) ++removed;
    } else if (::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace rc::commonutils
