#include "internal/commonutils/process/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

extern char** environ;

#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/process/child_stop.hpp"
#include "internal/commonutils/user/user_rights.hpp"

namespace rc::commonutils::process {

using files::UniqueFd;
using user::SetThreadGroups;
using user::UserIdentity;

namespace {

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
  if (group == NewGroup::Group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  } else if (group == NewGroup::Session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnv(envOverrides);
  auto arg_ptrs = Pointers(args);
  auto env_ptrs = Pointers(env);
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
  out_write.reset();
  if (spawn_rc != 0) {
    result.error = "exec: \"" + argv[0] + "\": " + std::strerror(spawn_rc);
    return result;
  }
  result.started = true;

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  UniqueFd stopfd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible()) {
    const int efd = stopfd.get();
    on_stop.emplace(options.stop, std::function<void()>([efd] {
                      const uint64_t one = 1;
                      [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
                    }));
  }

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
    if (pidfd.get() < 0 || !output_open) timeout_ms = timeout_ms < 0 ? 5 : std::min(timeout_ms, 5);
    pollfd fds[3] = {{output_open ? out_read.get() : -1, POLLIN, 0},
                     {pidfd.get(), POLLIN, 0},
                     {stopfd.get(), POLLIN, 0}};
    const int n = ::poll(fds, 3, timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (fds[2].revents & POLLIN) {
      result.stopped = true;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::read(out_read.get(), buf, sizeof buf);
      if (got > 0) {
        const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(got),
                                                       options.max_output - std::min(options.max_output, result.output.size()));
        result.output.append(buf, keep);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        output_open = false;
      }
    }
    if (fds[1].revents & POLLIN) {
      if (::waitpid(pid, &wait_status, WNOHANG) == pid) exited = true;
    }
  }

  if (result.stopped && options.leave_running_at_stop) {
    // Neither signalled nor waited for: the child finishes by itself. One that has already ended
    // is reaped.
    ::waitpid(pid, &wait_status, WNOHANG);
  } else if (!exited) {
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

  if (result.timed_out) {
    result.status = RunResult::kTimedOut;
    result.error = "time limit passed";
  } else if (result.stopped) {
    result.status = -1;
    result.error = "stopped";
  } else if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
    if (result.status != 0) result.error = "exit status " + std::to_string(result.status);
  } else if (WIFSIGNALED(wait_status)) {
    result.status = -1;
    result.signal = WTERMSIG(wait_status);
    result.error = std::string("signal: ") + ::strsignal(result.signal);
  }
  return result;
}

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

namespace {

// The step at which a child could not become its user or start its program, and the error.
struct ChildFailure {
  int step = 0;
  int error = 0;
};
enum ChildStep : int { kStepSession = 1, kStepDescriptors, kStepGroups, kStepGid, kStepUid, kStepFolder, kStepExec };

std::string StepName(int step) {
  switch (step) {
    case kStepSession: return "setsid";
    case kStepDescriptors: return "standard descriptors";
    case kStepGroups: return "setgroups";
    case kStepGid: return "setgid";
    case kStepUid: return "setuid";
    case kStepFolder: return "chdir";
    default: return "exec";
  }
}

#ifdef SYS_setresgid32
constexpr long kSetResGid = SYS_setresgid32, kSetResUid = SYS_setresuid32;
#else
constexpr long kSetResGid = SYS_setresgid, kSetResUid = SYS_setresuid;
#endif

// Where `program` may be, in the order execvp would try: itself when it holds a "/", else each
// folder of this process's search path ("" being the working folder).
std::vector<std::string> ExecCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  const std::string_view folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const std::size_t colon = std::min(folders.find(':', from), folders.size());
    const std::string_view folder = folders.substr(from, colon - from);
    out.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + program);
    if (colon == folders.size()) break;
    from = colon + 1;
  }
  return out;
}

// A close-on-exec copy of `fd` numbered 3 or above (so that it survives the child's new standard
// descriptors), or none.
UniqueFd AboveStandard(UniqueFd fd) {
  if (!fd || fd.get() > STDERR_FILENO) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

struct ChildPlan {
  const UserIdentity* user;
  char* const* argv;
  char* const* envp;
  const std::vector<char*>* candidates;
  int devnull;
  int report;
};

// Runs in the child between fork and exec: async-signal-safe calls only, on data prepared before
// the fork. The identity changes through the raw system calls, which act on this one thread,
// which is all the child has.
[[noreturn]] void BecomeUserAndExec(const ChildPlan& plan) {
  const auto fail = [&](int step) {
    const ChildFailure failure{step, errno};
    [[maybe_unused]] auto n = ::write(plan.report, &failure, sizeof failure);
    ::_exit(127);
  };
  if (::setsid() < 0) fail(kStepSession);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::dup2(plan.devnull, fd) < 0) fail(kStepDescriptors);
  // Everything else goes, the report pipe aside, which closes itself at the exec.
  if (plan.report > STDERR_FILENO + 1) ::syscall(SYS_close_range, STDERR_FILENO + 1u, plan.report - 1u, 0u);
  ::syscall(SYS_close_range, plan.report + 1u, ~0u, 0u);
  const auto& u = *plan.user;
  if (SetThreadGroups(u.groups) != 0) fail(kStepGroups);
  if (::syscall(kSetResGid, u.gid, u.gid, u.gid) != 0) fail(kStepGid);
  if (::syscall(kSetResUid, u.uid, u.uid, u.uid) != 0) fail(kStepUid);
  // As the user: a home the user cannot enter is no place to start in.
  if (u.home.empty() || ::chdir(u.home.c_str()) != 0) {
    if (::chdir("/") != 0) fail(kStepFolder);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = ENOENT;
  for (char* candidate : *plan.candidates) {
    ::execve(candidate, plan.argv, plan.envp);
    if (errno == EACCES) {
      error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  errno = error;
  fail(kStepExec);
  ::_exit(127);
}

}  // namespace

std::expected<pid_t, std::string> StartProcessAs(const UserIdentity& user, const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("no program given"));
  // Everything the child needs is made here: after the fork it may not allocate.
  std::vector<std::string> environment = user.Env();
  for (const auto& entry : env) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    if (std::ranges::none_of(environment, [&](const std::string& o) { return o.starts_with(name); }))
      environment.push_back(entry);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> places = ExecCandidates(argv[0]);
  const auto arg_ptrs = Pointers(args);
  const auto env_ptrs = Pointers(environment);
  auto candidates = Pointers(places);
  candidates.pop_back();

  UniqueFd devnull = AboveStandard(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!devnull) return std::unexpected(std::string("/dev/null: ") + std::strerror(errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  UniqueFd report_read(fds[0]);
  UniqueFd report_write = AboveStandard(UniqueFd(fds[1]));
  if (!report_write) return std::unexpected(std::string("pipe: ") + std::strerror(errno));

  const ChildPlan plan{&user, arg_ptrs.data(), env_ptrs.data(), &candidates, devnull.get(), report_write.get()};
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) BecomeUserAndExec(plan);
  report_write.reset();

  // The pipe closes at the exec; a report means the child gave up and exited.
  ChildFailure failure;
  ssize_t got;
  while ((got = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof failure)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(StepName(failure.step) + ": \"" + argv[0] + "\": " + std::strerror(failure.error));
}

}  // namespace rc::commonutils::process
