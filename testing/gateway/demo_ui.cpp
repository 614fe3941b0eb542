// A stand-in desktop UI program for the demo: it owns the two pipes in a folder, starts the agent
// as its child (as the UI program does in session type "normal"), prints every line the agent
// writes to it, approves the session a few seconds after the agent asks, and ends with the agent.
//
// Usage: demo_ui FOLDER APPROVE_AFTER_SECONDS AGENT [ARGS...]

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "testing/stand_in_ui.hpp"

extern char** environ;

namespace {

std::string Shown(const std::string& message) {
  std::string out;
  for (char c : message) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 4) {
    std::cerr << "usage: demo_ui FOLDER APPROVE_AFTER_SECONDS AGENT [ARGS...]\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const int approveAfter = std::atoi(argv[2]);
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  rc::testing::StandInUi ui(folder);

  pid_t agent = -1;
  if (posix_spawn(&agent, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
    std::cerr << "ui: cannot start " << argv[3] << "\n";
    return 1;
  }
  std::cout << "ui: started the agent (pid " << agent << ") and listens on " << folder.string() << std::endl;
  std::size_t seen = 0;
  int status = 0;
  for (;;) {
    const auto messages = ui.Messages();
    for (; seen < messages.size(); ++seen) {
      const std::string& m = messages[seen];
      std::cout << "ui: agent wrote \"" << Shown(m) << "\"" << std::endl;
      if (m.starts_with("dialogPrompt samecon")) {
        std::cout << "ui: the local user is asked to approve the session; approving in " << approveAfter << " s"
                  << std::endl;
        std::this_thread::sleep_for(std::chrono::seconds(approveAfter));
        ui.SendBlock("dialogResponse screenSharingApproved\n");
        std::cout << "ui: the local user approved the session" << std::endl;
      }
    }
    const pid_t done = ::waitpid(agent, &status, WNOHANG);
    if (done == agent) break;
    std::this_thread::sleep_for(50ms);
  }
  std::cout << "ui: the agent ended with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << std::endl;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
