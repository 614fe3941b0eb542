#include "remotecontrol/desktop_launcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/commonutils/command_runner.hpp"
#include "internal/commonutils/desktop_user.hpp"

namespace rc::agent {

namespace {

// How often children without a process descriptor are checked.
constexpr int kPollMs = 200;

std::string Describe(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "ended";
}

}  // namespace

DesktopLauncher::DesktopLauncher(std::size_t maxRunning)
    : maxRunning_(maxRunning), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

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
  return children_.size();
}

std::expected<void, std::string> DesktopLauncher::Start(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& env, Ended onEnd) {
  auto user = commonutils::DesktopUser();
  if (!user) return std::unexpected(user.error());
  return StartAs(*user, argv, env, std::move(onEnd));
}

std::expected<void, std::string> DesktopLauncher::StartAs(const User& user, const std::vector<std::string>& argv,
                                                          const std::vector<std::string>& env, Ended onEnd) {
  std::lock_guard lock(mu_);
  if (children_.size() >= maxRunning_) return std::unexpected(std::string("too many programs started and still running"));
  auto started = user ? commonutils::StartProcessAs(*user, argv, env) : commonutils::StartProcess(argv, env);
  if (!started) return std::unexpected(started.error());
  commonutils::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *started, 0)));
  children_.push_back({*started, std::move(pidfd), std::move(onEnd)});
  if (!watcher_.joinable()) watcher_ = std::jthread([this](std::stop_token st) { Watch(st); });
  Wake();
  return {};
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
    reaped.push_back({std::move(it->onEnd), r == it->pid ? Describe(status) : std::string()});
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
      if (ended.onEnd) ended.onEnd(ended.error);
    }
  }
}

}  // namespace rc::agent
