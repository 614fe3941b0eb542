#pragma once
// Programs started on the local user's desktop: the tools a viewer asks for, the page opener.
// Each runs in a session of its own and belongs to the desktop user: the agent never signals it,
// whatever time it takes, and it keeps running when the agent ends. One watcher task waits for
// all of them together, reaps each when it ends and tells its starter how it ended.
//
// An agent that runs as root starts them as the user of the active login session, with what a
// program of that user's session has (see commonutils::desktop_user::PrepareDesktopProgram), never as root; when
// there is no such user they are not started. Files a program is handed (a page, an X authority)
// stay a while after it ended; the user's own remover, started with the program, takes them away
// then, also when the agent has ended or was killed. Removers are bounded as programs are.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/commonutils/desktop_user/desktop_program.hpp"
#include "internal/commonutils/files/unique_fd.hpp"
#include "remotecontrol/desktop/handed_files_remover.hpp"

namespace rc::desktop {

class DesktopLauncher {
 public:
  // Called on the watcher's task once the program ended and was reaped: empty when it exited
  // with status 0, else what went wrong.
  using Ended = std::function<void(const std::string& error)>;

  // At most `maxRunning` programs run at once: a flood of requests cannot fill the process table.
  // The files a program was handed stay `keepFiles` after it ended; a page it reads once stays
  // `keepFiles` after it ended or after `pageReadTime` of its run, whichever comes first. At most
  // `maxRunning` removers wait for programs that have ended: beyond that, the oldest one's files
  // go at once.
  explicit DesktopLauncher(std::size_t maxRunning, std::chrono::milliseconds keepFiles = std::chrono::minutes(2),
                           std::chrono::milliseconds pageReadTime = kPageReadTime);
  // Stops watching. Programs still running keep running; they are no longer reaped here, and
  // their removers still take their files away in time.
  ~DesktopLauncher();
  DesktopLauncher(const DesktopLauncher&) = delete;
  DesktopLauncher& operator=(const DesktopLauncher&) = delete;

  // Starts `argv` (argv[0] without "/" is looked up on the search path) without a shell, for the
  // desktop's user on the agent's display. `onEnd` may be empty. Why it could not start, also when
  // `maxRunning` programs still run.
  std::expected<void, std::string> Start(const std::vector<std::string>& argv, Ended onEnd);
  // The same as `program` says (commonutils::desktop_user::PrepareDesktopProgram), with `page` (a page it reads
  // once) besides the files `program` holds; its files go at once when it cannot start.
  std::expected<void, std::string> StartPrepared(commonutils::desktop_user::DesktopProgram program,
                                                 const std::vector<std::string>& argv, Ended onEnd,
                                                 std::optional<commonutils::user::UserPrivateFolder> page = std::nullopt);
  // Programs started and not yet reaped.
  std::size_t Running() const;

 private:
  struct Child {
    pid_t pid = -1;
    commonutils::files::UniqueFd pidfd;  // none where the kernel has no process descriptors: polled instead
    Ended onEnd;
    // A program: its user and environment, and its files while no remover holds them. None for a
    // remover.
    std::optional<commonutils::desktop_user::DesktopProgram> program;
    // A remover: the files it takes away, the program it waits for, whether that program was
    // reaped, and whether the launcher has ended it and removed the files itself.
    std::vector<commonutils::user::UserPrivateFolder> files;
    pid_t waitsFor = -1;
    bool programEnded = false;
    bool cutShort = false;
  };
  struct Reaped {
    Ended onEnd;
    std::string error;
  };
  // Starts the remover of the files of the program `pid` just started; they stay with the program,
  // to go at once when it is reaped, when no remover starts. Called with the lock held.
  void StartRemover(pid_t pid, commonutils::desktop_user::DesktopProgram& program, std::optional<commonutils::user::UserPrivateFolder> page);
  // Ends the oldest remover whose program has ended and removes its files at once, while more
  // than `maxRunning_` such removers wait: `maxRunning_` of them are left. Called with the lock held.
  void BoundRemovers();
  std::expected<pid_t, std::string> Spawn(const commonutils::desktop_user::DesktopProgram& program,
                                          const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // The programs among the children (their removers aside); called with the lock held.
  std::size_t Programs() const;
  void Watch(std::stop_token st);
  std::vector<Reaped> ReapEnded();
  void Wake();

  const std::size_t maxRunning_;
  const std::chrono::milliseconds keepFiles_;
  const std::chrono::milliseconds pageReadTime_;
  const commonutils::files::UniqueFd wakeFd_;
  mutable std::mutex mu_;
  std::vector<Child> children_;
  std::jthread watcher_;  // started with the first program
};

}  // namespace rc::desktop
