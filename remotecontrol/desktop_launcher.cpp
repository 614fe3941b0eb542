#include "remotecontrol/desktop_launcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/process/command_runner.hpp"
#include "internal/logger/logger.hpp"

namespace rc::agent {

namespace {

constexpr const char* kLauncherTag = "DesktopLauncher::";
// How often children without a process descriptor are checked.
constexpr int kPollMs = 200;

std::string Describe(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "ended";
}

}  // namespace

DesktopLauncher::DesktopLauncher(std::size_t maxRunning, std::chrono::milliseconds keepFiles)
    : maxRunning_(maxRunning), keepFiles_(keepFiles), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DesktopLauncher::~DesktopLauncher() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    Wake();
    watcher_.join();
  }
  // What still runs belongs to the desktop user: only its descriptors go, with their owners.
}

void DesktopLauncher::Wake() {
  const std::uint64_t one = 1;
  if (wakeFd_) [[maybe_unused]] auto n = ::write(wakeFd_.get(), &one, sizeof one);
}

std::size_t DesktopLauncher::Running() const {
  std::lock_guard lock(mu_);
  return Programs();
}

std::size_t DesktopLauncher::Programs() const {
  return static_cast<std::size_t>(std::ranges::count_if(children_, [](const Child& c) { return c.program.has_value(); }));
}

std::expected<void, std::string> DesktopLauncher::Start(const std::vector<std::string>& argv, Ended onEnd) {
  auto program = commonutils::desktop_user::PrepareDesktopProgram(commonutils::display::ProcessDisplayEnv().Get());
  if (!program) return std::unexpected(program.error());
  return StartPrepared(std::move(*program), argv, std::move(onEnd));
}

std::expected<pid_t, std::string> DesktopLauncher::Spawn(const commonutils::desktop_user::DesktopProgram& program,
                                                         const std::vector<std::string>& argv) {
  return program.user ? commonutils::process::StartProcessAs(*program.user, argv, program.env)
                      : commonutils::process::StartProcess(argv, program.env);
}

std::expected<void, std::string> DesktopLauncher::StartPrepared(commonutils::desktop_user::DesktopProgram program,
                                                                const std::vector<std::string>& argv, Ended onEnd) {
  std::expected<pid_t, std::string> started;
  {
    std::lock_guard lock(mu_);
    if (Programs() >= maxRunning_) {
      started = std::unexpected(std::string("too many programs started and still running"));
    } else if (started = Spawn(program, argv); started) {
      commonutils::files::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *started, 0)));
      children_.push_back({*started, std::move(pidfd), std::move(onEnd), std::move(program)});
      if (!watcher_.joinable()) watcher_ = std::jthread([this](std::stop_token st) { Watch(st); });
    }
  }
  if (!started) {
    program.RemoveFiles();
    return std::unexpected(started.error());
  }
  Wake();
  return {};
}

void DesktopLauncher::RemoveLater(commonutils::desktop_user::DesktopProgram program) {
  for (auto& folder : program.files) {
    const auto remover = Spawn(program, folder.RemoverArgv(keepFiles_));
    if (!remover) {
      logger::Println(kLauncherTag, std::string(" removing a program's files at once "), remover.error());
      folder.Remove();
      continue;
    }
    std::lock_guard lock(mu_);
    children_.push_back({*remover, commonutils::files::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, *remover, 0))),
                         {}, std::nullopt});
  }
  Wake();
}

std::vector<DesktopLauncher::Reaped> DesktopLauncher::ReapEnded() {
  std::vector<Reaped> reaped;
  std::lock_guard lock(mu_);
  for (auto it = children_.begin(); it != children_.end();) {
    int status = 0;
    const pid_t r = ::waitpid(it->pid, &status, WNOHANG);
    if (r == 0) {
      ++it;
      continue;
    }
    // Ended, or no longer a child this process can wait for (its outcome is unknown: no failure).
    reaped.push_back({std::move(it->onEnd), r == it->pid ? Describe(status) : std::string(), std::move(it->program)});
    it = children_.erase(it);
  }
  return reaped;
}

void DesktopLauncher::Watch(std::stop_token st) {
  while (!st.stop_requested()) {
    std::vector<pollfd> fds;
    bool polled = false;
    {
      std::lock_guard lock(mu_);
      fds.push_back({wakeFd_.get(), POLLIN, 0});
      for (const Child& c : children_) {
        if (c.pidfd) {
          fds.push_back({c.pidfd.get(), POLLIN, 0});
        } else {
          polled = true;
        }
      }
    }
    const int n = ::poll(fds.data(), fds.size(), polled ? kPollMs : -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wakeFd_.get(), &count, sizeof count);
    }
    // Told outside the lock: a starter may start the next program from its callback.
    for (auto& ended : ReapEnded()) {
      if (ended.program && !ended.program->files.empty()) RemoveLater(std::move(*ended.program));
      if (ended.onEnd) ended.onEnd(ended.error);
    }
  }
}

}  // namespace rc::agent
