#pragma once
// For tests: the removers of handed files that a test started, found by the folders their
// arguments name, so that a test ends only its own.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "remotecontrol/desktop/handed_files_remover.hpp"
#include "testing/fake_program.hpp"

namespace rc::desktop {

// Whether the status of a process says a SIGKILL waits for it: it is as good as gone.
inline bool BeingKilled(const std::string& status) {
  for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    const auto at = status.find(field);
    if (at != std::string::npos && (std::stoull(status.substr(at + 9, 16), nullptr, 16) & (1ull << (SIGKILL - 1))) != 0)
      return true;
  }
  return false;
}

// The removers (each leads a process group of its own) that take away `folder` or a folder in it,
// those being killed aside; with `parent`, only those that are children of that process.
inline std::vector<pid_t> RemoversOf(const std::filesystem::path& folder, pid_t parent = 0) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) != pid) continue;
    const std::string status = testing::ReadAll(entry.path() / "status");
    if (BeingKilled(status)) continue;
    if (parent > 0 && status.find("\nPPid:\t" + std::to_string(parent) + "\n") == std::string::npos) continue;
    std::vector<std::string> argv;
    std::istringstream cmdline(testing::ReadAll(entry.path() / "cmdline"));
    for (std::string arg; std::getline(cmdline, arg, '\0');) argv.push_back(arg);
    const bool names = std::any_of(argv.begin(), argv.end(), [&](const std::string& arg) {
      return RemoverOf(argv, arg) && (arg == folder.string() || arg.starts_with(folder.string() + "/"));
    });
    if (names) found.push_back(pid);
  }
  return found;
}

}  // namespace rc::desktop
