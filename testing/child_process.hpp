#pragma once
// Long-running helper processes of the test fixtures (X servers, bus daemons, mocks): started in
// the background with a chosen environment and standard streams, and stopped and reaped.

#include <sys/types.h>

#include <string>
#include <vector>

namespace rc::testing {

struct ChildOptions {
  std::vector<std::string> env;  // "NAME=value" entries that replace or add to the environment
  int stdout_fd = -1;            // standard output goes here, else to `log_file`, else /dev/null
  std::string log_file;          // standard error (and output without stdout_fd) appended here
  int keep_fd = -1;              // a descriptor the child inherits under the same number
};

// The child's pid, or -1 when it could not be started.
pid_t SpawnChild(const std::vector<std::string>& argv, const ChildOptions& options = {});
// Waits for the child: its exit status, -1 when it did not exit normally.
int WaitChild(pid_t pid);
// SIGTERM, at most 5 s of grace, then SIGKILL; always reaped. Sets pid to -1.
void StopChild(pid_t& pid);
// Whether process `pid` (anyone's child) runs: one that has ended but was not yet reaped does not.
bool ProcessRuns(pid_t pid);

}  // namespace rc::testing
