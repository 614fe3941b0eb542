/*
 * Starts programs with posix_spawnp on a rebuilt environment and a trimmed descriptor set.
 * RunProcess sends the child's output, and optionally its errors, into a close-on-exec pipe. It
 * polls that pipe, a pidfd for exit and an eventfd signalled by the stop token, keeping up to
 * max_output bytes until exit, timeout or stop. A child still running then is stopped with
 * StopChild and reaped. StartProcess launches a child in its own session, with all standard
 * streams on /dev/null, and returns its pid without waiting.
 */
#include "internal/commonutils/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

// BuildEnv reads the parent's environment through environ.
extern char** environ;

#include "internal/commonutils/child_stop.hpp"
#include "internal/commonutils/unique_fd.hpp"

namespace rc::commonutils {

namespace {

// Copies the parent environment, dropping each entry whose name up to and including '=' matches an
// override, then appends the overrides. With PATH=/a and override PATH=/b, the child sees only
// PATH=/b.
std::vector<std::string> BuildEnv(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('=') + 1);
    bool replaced = false;
    for (const auto& o : overrides)
      if (std::string_view(o).substr(0, o.find('=') + 1) == name) replaced = true;
    if (!replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The pointers point into the strings, so those must stay unchanged and alive through the spawn.
// The trailing null ends the list, as exec requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

enum class NewGroup { None, Group, Session };

// posix_spawnp with the signal mask cleared and every signal at its default; 0 or the error.
// The child keeps standard input, output and error only: whatever else this process holds (the
// gateway's socket, pipes, files, a library's descriptor opened without close-on-exec) is closed
// in the child before the program starts, so a browser that outlives the agent holds none of it.
int Spawn(pid_t& pid, const std::vector<std::string>& argv, const std::vector<std::string>& envOverrides,
          posix_spawn_file_actions_t* actions, NewGroup group) {
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1); rc != 0) return rc;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Process group 0 makes the child lead a new group under its own pid, so the group can be
  // signalled as a unit.
  if (group == NewGroup::Group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  } else if (group == NewGroup::Session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);
  // Copied because Pointers hands out non-const data pointers.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnv(envOverrides);
  auto arg_ptrs = Pointers(args);
  auto env_ptrs = Pointers(env);
  // posix_spawnp searches PATH for argv[0] and returns an error number rather than setting errno.
  const int rc = ::posix_spawnp(&pid, arg_ptrs[0], actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

RunResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "no program given";
    return result;
  }

  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of other children; the dup2 action gives this child its own
  // inheritable copy at standard output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  UniqueFd out_read(pipe_fds[0]), out_write(pipe_fds[1]);

  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  if (options.merge_stderr) {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  const int spawn_rc = Spawn(pid, argv, options.env, &actions,
                             options.own_process_group ? NewGroup::Group : NewGroup::None);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close right after spawning, or read would never see EOF while this
  // process still holds a writer.
  out_write.reset();
  if (spawn_rc != 0) {
    result.error = "exec: \"" + argv[0] + "\": " + std::strerror(spawn_rc);
    return result;
  }
  result.started = true;

  // If pidfd_open fails, pidfd holds -1 and the loop falls back to reaping by waitpid.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // If eventfd fails, poll ignores the negative descriptor and stop requests go unseen.
  UniqueFd stopfd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible()) {
    const int efd = stopfd.get();
    // The callback runs in the thread requesting stop, or at once if stop was already requested,
    // so it only bumps the counter.
    on_stop.emplace(options.stop, std::function<void()>([efd] {
                      const uint64_t one = 1;
                      [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
                    }));
  }

  // A zero or negative timeout means no limit.
  const bool limited = options.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool output_open = true, exited = false;
  int wait_status = 0;
  char buf[16384];

  while (!exited) {
    if (pidfd.get() < 0 || !output_open) {
      // Without a pidfd (or after EOF) reap by polling.
      const pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
      if (r == pid) {
        exited = true;
        break;
      }
    }
    int timeout_ms = -1;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      timeout_ms = static_cast<int>(left.count());
    }
    // While reaping by polling, waits are capped at 5 ms so waitpid is retried often; a 2000 ms
    // remaining limit still polls every 5 ms.
    if (pidfd.get() < 0 || !output_open) timeout_ms = timeout_ms < 0 ? 5 : std::min(timeout_ms, 5);
    // poll skips negative descriptors, so a closed pipe or a missing pidfd or eventfd never
    // reports.
    pollfd fds[3] = {{output_open ? out_read.get() : -1, POLLIN, 0},
                     {pidfd.get(), POLLIN, 0},
                     {stopfd.get(), POLLIN, 0}};
    const int n = ::poll(fds, 3, timeout_ms);
    // EINTR just goes round again. Any other poll error leaves the loop with exited false, so the
    // child is stopped below.
    if (n < 0 && errno != EINTR) break;
    // A stop request wins over output or exit seen in the same round.
    if (fds[2].revents & POLLIN) {
      result.stopped = true;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::read(out_read.get(), buf, sizeof buf);
      if (got > 0) {
        // Bytes past max_output are still read but dropped, so the child never blocks on a full
        // pipe. With max 10, 8 kept and 5 read, 2 are kept.
        const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(got),
                                                       options.max_output - std::min(options.max_output, result.output.size()));
        result.output.append(buf, keep);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        output_open = false;
      }
    }
    if (fds[1].revents & POLLIN) {
      // A readable pidfd means the child exited; waitpid reaps it and fills wait_status.
      if (::waitpid(pid, &wait_status, WNOHANG) == pid) exited = true;
    }
  }

  if (!exited) {
    // Reached on timeout, stop or poll error. The child is stopped, then reaped with a blocking
    // waitpid that retries after EINTR.
    StopChild(pid, options.own_process_group, options.stop_grace);
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
  } else if (output_open) {
    // The child is gone; take what it left in the pipe (grandchildren may keep it open: no wait).
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = ::read(out_read.get(), buf, sizeof buf)) > 0;) {
      const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(got),
                                                     options.max_output - std::min(options.max_output, result.output.size()));
      result.output.append(buf, keep);
    }
  }

  // Timeout and stop come first, since wait_status then comes from the forced end.
  if (result.timed_out) {
    result.status = RunResult::kTimedOut;
    result.error = "time limit passed";
  } else if (result.stopped) {
    result.status = -1;
    result.error = "stopped";
  } else if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
    // Exit status 0 leaves error empty.
    if (result.status != 0) result.error = "exit status " + std::to_string(result.status);
  } else if (WIFSIGNALED(wait_status)) {
    result.status = -1;
    result.signal = WTERMSIG(wait_status);
    result.error = std::string("signal: ") + ::strsignal(result.signal);
  }
  return result;
}

// In its own session the child is detached from this process's group and terminal. It is not
// waited for here.
std::expected<pid_t, std::string> StartProcess(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("no program given"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = Spawn(pid, argv, env, &actions, NewGroup::Session);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  return pid;
}

}  // namespace rc::commonutils
