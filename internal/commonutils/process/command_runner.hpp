#pragma once
// Running external programs: argv only (no shell), a time limit after which the child's whole
// process group is ended (at once, or with SIGTERM and a grace first) and reaped, output kept up
// to a bound (the rest is read and dropped), and a stop token that ends the wait early (and the
// child with it, unless it is to be left running).

#include <chrono>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/commonutils/user/user_identity.hpp"

namespace rc::commonutils::process {

struct RunOptions {
  // Zero means no limit (the stop token still ends the run).
  std::chrono::milliseconds timeout{1000};
  // Bytes of standard output kept; further output is read and dropped.
  std::size_t max_output = 1 << 20;
  // Standard error goes into the output as well (else it is discarded).
  bool merge_stderr = false;
  // "NAME=value" entries that replace or add to the inherited environment.
  std::vector<std::string> env;
  // Run the child in its own process group, so that a kill reaches its children too.
  bool own_process_group = true;
  // The child's working directory; empty keeps the caller's.
  std::string cwd;
  std::stop_token stop;
  // At a stop or the limit: the time the child (with its group) has to end after SIGTERM before
  // SIGKILL ends what is left. Zero kills at once.
  std::chrono::milliseconds stop_grace{0};
  // At a stop the child goes on by itself: it is neither signalled nor waited for, and not reaped
  // (this process's end hands it to the system). For a command whose work must not be cut short
  // and that may itself wait for this process to end, such as the stop of the service this process
  // runs as. The limit still ends it.
  bool leave_running_at_stop = false;
};

struct RunResult {
  static constexpr int kTimedOut = 500;
  // The exit status; -1 when the program could not be started or was ended by a signal;
  // kTimedOut when the limit passed first (the child was then killed and reaped).
  int status = -1;
  bool started = false;
  bool timed_out = false;
  bool stopped = false;   // the stop token ended the run
  int signal = 0;         // the signal that ended the child, if any
  std::string output;     // standard output (and standard error when merged)
  std::string error;      // why it failed, in words; empty for exit status 0
};

// argv[0] without "/" is looked up on PATH. Never throws.
RunResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts `argv` without waiting: standard input, output and error on /dev/null, in a session of
// its own (a desktop tool outlives the agent's process group). `env` as for RunOptions. The
// child's pid, or why it could not start; the caller reaps the child.
std::expected<pid_t, std::string> StartProcess(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env = {});

// As StartProcess, with the child's identity changed to `user` before its program starts: its
// supplementary groups, group and user ids (real, effective and saved). Its environment is `env`
// alone, nothing of this process's, with HOME, USER, LOGNAME and SHELL naming that user whatever
// `env` says; it starts in the user's home, or in "/" when the user cannot enter the home. Needs
// root. Why it could not start: the step that failed as well.
std::expected<pid_t, std::string> StartProcessAs(const user::UserIdentity& user, const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env = {});

}  // namespace rc::commonutils::process
