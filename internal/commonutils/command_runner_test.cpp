/*
 * Tests the process runner and its timed wrappers against real programs (sh, head, sleep, true,
 * false) found on the search path: exit status, captured output, failed starts, signals,
 * environment, output caps, time limits, stop tokens and RunWithTimeout's fallback text.
 */
#include "internal/commonutils/command_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "internal/commonutils/run_with_timeout.hpp"

namespace rc::commonutils {
namespace {

using namespace std::chrono_literals;

// True when `pid` is gone or a zombie; a zombie still answers signal 0, so the state letter in
// /proc/<pid>/stat decides.
bool ProcessGoneOrZombie(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  // The state follows ") "; rfind takes the last parenthesis since the name may hold one: "123
  // (sleep) Z 1" gives close=10 and s[12]=='Z'.
  const auto close = s.rfind(')');
  return close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z';
}

TEST(RunProcess, StatusOutputAndFailures) {
  auto r = RunProcess({"sh", "-c", "printf 'a\\nb'; exit 0"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "a\nb");
  EXPECT_TRUE(r.error.empty());

  r = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error, "exit status 3");

  r = RunProcess({"sh", "-c", "echo err >&2"}, {.merge_stderr = true});
  EXPECT_EQ(r.output, "err\n");

  r = RunProcess({"/nonexistent/program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.status, -1);

  r = RunProcess({"sh", "-c", "kill -9 $$"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGKILL);

  r = RunProcess({"sh", "-c", "echo \"$RC_PROBE\""}, {.env = {"RC_PROBE=passed"}});
  EXPECT_EQ(r.output, "passed\n");
}

TEST(RunProcess, BoundsHugeOutput) {
  RunOptions o;
  o.timeout = 10s;
  o.max_output = 1000;
  // Five million bytes are produced, yet only the first 1000 are kept and the status stays 0.
  auto r = RunProcess({"head", "-c", "5000000", "/dev/zero"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.size(), 1000u);
}

TEST(RunProcess, TimeLimitKillsAndReapsTheWholeGroup) {
  RunOptions o;
  o.timeout = 300ms;
  // The shell prints its background child's pid, then both hang.
  auto r = RunProcess({"sh", "-c", "sleep 30 & echo $!; sleep 30"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, RunResult::kTimedOut);
  // The output is the grandchild's pid from `echo $!`; it must end soon after the limit, so the
  // kill reaches beyond the shell.
  const pid_t grandchild = std::stoi(r.output);
  for (int i = 0; i < 200 && !ProcessGoneOrZombie(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ProcessGoneOrZombie(grandchild));
}

TEST(RunProcess, StopTokenEndsTheRun) {
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  RunOptions o;
  // The test expects the stop request at about 50 ms, not a time limit, to end this run.
  o.timeout = 0ms;
  o.stop = src.get_token();
  auto r = RunProcess({"sleep", "30"}, o);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.status, -1);
}

TEST(TimedRun, OneRuleForTheLimitTheStatusAndTheOutput) {
  const struct {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    int status;
    std::size_t output;
  } cases[] = {
      {{"sh", "-c", "exit 7"}, 5000ms, 7, 0},
      {{"sh", "-c", "kill -9 $$"}, 5000ms, -1, 0},
      {{"/nonexistent/program"}, 5000ms, -1, 0},
      {{"sleep", "30"}, 200ms, RunResult::kTimedOut, 0},
      // Zero and below are limits that have passed, never "no limit".
      {{"sleep", "30"}, 0ms, RunResult::kTimedOut, 0},
      {{"sleep", "30"}, -1000ms, RunResult::kTimedOut, 0},
      {{"head", "-c", "100000", "/dev/zero"}, 5000ms, 0, kTimedRunOutputBytes},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args(c.argv.begin() + 1, c.argv.end());
    const RunResult r = TimedRun(c.argv[0], args, c.limit);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.output.size(), c.output) << c.argv.back();
  }
}

// Only one trailing newline is expected to go ("two\n\n" gives "two\n"); a failing command gives
// the fallback, x86_64 by default, and the run of sleep is expected to give an empty text.
TEST(RunWithTimeout, OutputFallbackAndTimeout) {
  EXPECT_EQ(RunWithTimeout("sh", {"-c", "echo x86_64"}), "x86_64");
  EXPECT_EQ(RunWithTimeout("sh", {"-c", "printf 'two\\n\\n'"}), "two\n");
  EXPECT_EQ(RunWithTimeout("true", {}), "");
  EXPECT_EQ(RunWithTimeout("false", {}), "x86_64");
  EXPECT_EQ(RunWithTimeout("false", {}, ""), "");
  EXPECT_EQ(RunWithTimeout("sleep", {"5"}), "");
}

}  // namespace
}  // namespace rc::commonutils
