/*
 * Starts, waits for, stops and looks up helper processes for the fixtures. SpawnChild builds the
 * child's environment from the current one with the option entries laid over it, then starts it
 * with posix_spawnp. Standard input comes from /dev/null, and output and error go to a descriptor,
 * a log file or /dev/null. StopChild escalates from SIGTERM to SIGKILL and reaps the child, while
 * ProcessRuns reads /proc.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace rc::testing {

pid_t SpawnChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  std::vector<std::string> env_store;
  // Each override's key keeps its "=", so "DISPLAY=:3" removes an old "DISPLAY=" entry but not one
  // named "DISPLAYX".
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& x : options.env) {
    const auto key = x.substr(0, x.find('=') + 1);
    std::erase_if(env_store, [&](const std::string& s) { return s.starts_with(key); });
    env_store.push_back(x);
  }
  // These pointers point into env_store and argv_store, which stay unchanged and alive until the
  // spawn call returns.
  std::vector<char*> envp, args;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  for (auto& s : argv_store) args.push_back(s.data());
  args.push_back(nullptr);

  const char* err_target = options.log_file.empty() ? "/dev/null" : options.log_file.c_str();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child never reads this process's stdin.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, err_target, O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err_target, O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Duplicating onto the same number clears close-on-exec for the child's copy.
  if (options.keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, options.keep_fd, options.keep_fd);
  pid_t pid = -1;
  // posix_spawnp searches PATH for a bare name and returns an error number rather than setting
  // errno.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int WaitChild(pid_t pid) {
  int st = 0;
  // A wait interrupted by a signal is retried; any other failure gives -1.
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void StopChild(pid_t& pid) {
  // Zero or negative pids are refused, since kill would then signal a process group or every
  // process the caller may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int st = 0;
  // The child is polled every 10 ms until it is reaped or the 5 s deadline passes.
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Resetting the pid makes a second call a no-op.
  pid = -1;
}

bool ProcessRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A missing stat file means no process with that pid exists.
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may hold anything.
  const auto close = line.rfind(')');
  // The state letter sits two characters after the last ")"; "Z" marks an ended child that has not
  // been reaped.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace rc::testing
