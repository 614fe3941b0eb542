#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/commonutils/process/pipe_writer.hpp"
#include "remotecontrol/options.hpp"
#include "remotecontrol/signal_watcher.hpp"
#include "remotecontrol/startup.hpp"

int main(int argc, char** argv) {
  // The UI that starts the agent may end while the agent is still starting up.
  const pid_t parent = ::getppid();
  // SIGHUP, SIGTERM and SIGINT are taken in one place by the session, which then ends in order;
  // every thread inherits the blocked mask.
  rc::agent::BlockEndingSignals();
  signal(SIGPIPE, SIG_IGN);
  // DISPLAY and XAUTHORITY are read from the environment once, before any thread runs.
  rc::commonutils::display::ProcessDisplayEnv();

  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = rc::agent::ParseArgs(args, argc > 0 ? argv[0] : "rcagent");
  std::cout << parsed.out;
  std::cerr << parsed.err;
  if (parsed.exitStatus >= 0) return parsed.exitStatus;
  // The UI pipe's writers end before main returns, not while the process tears down.
  const rc::commonutils::process::PipeWritersOwner pipeWriters;
  return rc::agent::RunAgent(parsed.options, parent);
}
