#pragma once
// Ending a child that has not ended by itself.

#include <sys/types.h>

#include <chrono>

namespace rc::commonutils::process {

// Ends the child `pid` (with its process group when `group`) the way a service manager stops a
// service: SIGTERM, and SIGCONT so that a stopped process sees it, then up to `grace` for all of
// them to end, then SIGKILL to what is left. Zero `grace` kills at once. The caller reaps the
// child afterwards: until then its pid, and so the group's id, cannot pass to another process.
void StopChild(pid_t pid, bool group, std::chrono::milliseconds grace);

}  // namespace rc::commonutils::process
