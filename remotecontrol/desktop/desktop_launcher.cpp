#include "remotecontrol/desktop/desktop_launcher.hpp"

#include <poll.h>
#include <signal.h>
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

namespace rc::desktop {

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

DesktopLauncher::DesktopLauncher(std::size_t maxRunning, std::chrono::milliseconds keepFiles,
                                 std::chrono::milliseconds pageReadTime)
    : maxRunning_(maxRunning),
      keepFiles_(keepFiles),
      pageReadTime_(pageReadTime),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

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
                                                         const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& env) {
  return program.user ? commonutils::process::StartProcessAs(*program.user, argv, env) : commonutils::process::StartProcess(argv, env);
}

std::expected<void, std::string> DesktopLauncher::StartPrepared(commonutils::desktop_user::DesktopProgram program,
                                                                const std::vector<std::string>& argv, Ended onEnd,
                                                                std::optional<commonutils::user::UserPrivateFolder> page) {
  std::expected<pid_t, std::string> started;
  {
    std::lock_guard lock(mu_);
    if (Programs() >= maxRunning_) {
      started = std::unexpected(std::string("too many programs started and still running"));
    } else if (started = Spawn(program, argv, program.env); started) {
      commonutils::files::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *started, 0)));
      StartRemover(*started, program, std::move(page));
      children_.push_back({*started, std::move(pidfd), std::move(onEnd), std::move(program)});
      if (!watcher_.joinable()) watcher_ = std::jthread([this](std::stop_token st) { Watch(st); });
    }
  }
  if (!started) {
    program.RemoveFiles();
    if (page) page->Remove();
    return std::unexpected(started.error());
  }
  Wake();
  return {};
}

void DesktopLauncher::StartRemover(pid_t pid, commonutils::desktop_user::DesktopProgram& program,
                                   std::optional<commonutils::user::UserPrivateFolder> page) {
  if (program.files.empty() && !page) return;
  std::vector<std::string> briefly, folders;
  if (page) briefly.push_back(page->Path());
  for (const auto& folder : program.files) folders.push_back(folder.Path());
  // Nothing of the program's environment: the remover names no authority a later look at the
  // user's processes could take for the session's.
  const auto remover = Spawn(program, RemoverArgv(pid, briefly, pageReadTime_, folders, keepFiles_), {});
  if (!remover) {
    logger::Println(kLauncherTag, std::string(" a program's files go when it ends: no remover "), remover.error());
    if (page) program.files.push_back(std::move(*page));
    return;
  }
  Child child{*remover, commonutils::files::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, *remover, 0))), {},
              std::nullopt};
  child.files = std::move(program.files);
  program.files.clear();
  if (page) child.files.push_back(std::move(*page));
  child.waitsFor = pid;
  children_.push_back(std::move(child));
}

void DesktopLauncher::BoundRemovers() {
  const auto waiting = [](const Child& c) { return c.programEnded && !c.cutShort; };
  for (auto count = static_cast<std::size_t>(std::ranges::count_if(children_, waiting)); count > maxRunning_; --count) {
    const auto oldest = std::ranges::find_if(children_, waiting);
    // Not reaped yet, so its pid still names its own process group (it leads a session of its own).
    ::kill(-oldest->pid, SIGKILL);
    for (auto& folder : oldest->files) folder.Remove();
    oldest->cutShort = true;
    logger::Println(kLauncherTag, std::string(" removing an ended program's files before their time: removers waiting "),
                    static_cast<long long>(count));
  }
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
    if (it->program) {
      for (Child& c : children_)
        if (c.waitsFor == it->pid) c.programEnded = true;
      if (!it->program->files.empty()) {
        logger::Println(kLauncherTag, std::string(" removing an ended program's files at once"));
        it->program->RemoveFiles();
      }
    } else if (!it->cutShort && !(r == it->pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      // A remover ended before its work was done: its files go with its program's end, or now.
      const auto program = std::ranges::find_if(children_, [&](const Child& c) { return c.program && c.pid == it->waitsFor; });
      logger::Println(kLauncherTag, std::string(" a remover ended before its time "), Describe(status));
      for (auto& folder : it->files) {
        if (it->programEnded || program == children_.end()) {
          folder.Remove();
        } else {
          program->program->files.push_back(std::move(folder));
        }
      }
    }
    // Ended, or no longer a child this process can wait for (its outcome is unknown: no failure).
    reaped.push_back({std::move(it->onEnd), r == it->pid ? Describe(status) : std::string()});
    it = children_.erase(it);
  }
  BoundRemovers();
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

}  // namespace rc::desktop
