#include "internal/commonutils/process/child_stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

extern char** environ;

namespace rc::commonutils::process {
namespace {

using testing::kPatience;

// `script` run by the shell in a process group of its own, as the installer is.
pid_t StartInOwnGroup(const std::string& script) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// The state letter of /proc/<pid>/stat ('T' stopped).
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A child that handles TERM within the grace ends as it chose to, and its status is left for its
// caller's reap: a stopped child is continued to handle it, and the grace's wait reaps nothing.
TEST(StopChild, AChildThatEndsOnTermLeavesItsOwnStatusToTheCaller) {
  struct Case {
    const char* what;
    const char* body;  // after the TERM handler is set and "ready" written
    bool stopped;      // waits stopped for the TERM
  };
  const Case cases[] = {
      {"a running child", "/bin/sleep 600 & wait", false},
      {"a stopped child", "kill -STOP $$; /bin/sleep 600 & wait", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::filesystem::path log = dir.path() / "log", ready = dir.path() / "ready";
    const pid_t pid = StartInOwnGroup("exec >/dev/null 2>&1; trap '/bin/echo TERM > \"" + log.string() +
                                      "\"; exit 7' TERM; /bin/echo > \"" + ready.string() + "\"; " + c.body);
    ASSERT_GT(pid, 0);
    const bool wasReady =
        testing::WaitUntil([&] { return std::filesystem::exists(ready) && (!c.stopped || StateOf(pid) == 'T'); });

    StopChild(pid, true, kPatience);

    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, 0);
    ASSERT_TRUE(wasReady) << "the child did not get ready";
    ASSERT_EQ(reaped, pid) << "the child was reaped before its caller";
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 7);
    EXPECT_EQ(testing::ReadAll(log), "TERM\n");
  }
}

}  // namespace
}  // namespace rc::commonutils::process
