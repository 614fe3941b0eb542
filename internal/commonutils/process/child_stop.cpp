#include "internal/commonutils/process/child_stop.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace rc::commonutils::process {

namespace {

// Once: a second TERM to the group's leader would run its handler twice. The leader is signalled
// alone while it has not made its group yet.
void Signal(pid_t pid, bool group, int signal) {
  if (group && ::kill(-pid, signal) == 0) return;
  ::kill(pid, signal);
}

// Whether a process of the group has not ended yet; a zombie has ended, it only waits to be
// reaped (orphans wait for whoever reaps them).
bool GroupRuns(pid_t group) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 && pgrp == group &&
        state != 'Z' && state != 'X') {
      return true;
    }
  }
  return false;
}

// The child itself has not ended (it is not reaped here).
bool ChildRuns(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

}  // namespace

void StopChild(pid_t pid, bool group, std::chrono::milliseconds grace) {
  if (grace.count() > 0) {
    Signal(pid, group, SIGTERM);
    Signal(pid, group, SIGCONT);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while ((ChildRuns(pid) || (group && GroupRuns(pid))) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Signal(pid, group, SIGKILL);
}

}  // namespace rc::commonutils::process
