#include "internal/commonutils/process/command_runner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/commonutils/files/unique_fd.hpp"
#include "internal/commonutils/process/run_with_timeout.hpp"
#include "testing/fake_program.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::commonutils::process {

using files::UniqueFd;
using user::LookUpUser;

namespace {

using namespace std::chrono_literals;
using testing::kPatience;

// Runs that must end by themselves get a limit no busy machine reaches.
const RunOptions kPatient{.timeout = kPatience};

bool ProcessGoneOrZombie(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  const auto close = s.rfind(')');
  return close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z';
}

TEST(RunProcess, StatusOutputAndFailures) {
  auto r = RunProcess({"/bin/sh", "-c", "printf 'a\\nb'; exit 0"}, kPatient);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "a\nb");
  EXPECT_TRUE(r.error.empty());

  r = RunProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, kPatient);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error, "exit status 3");

  r = RunProcess({"/bin/sh", "-c", "echo err >&2"}, {.timeout = kPatience, .merge_stderr = true});
  EXPECT_EQ(r.output, "err\n");

  r = RunProcess({"/nonexistent/program"}, kPatient);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.status, -1);

  r = RunProcess({"/bin/sh", "-c", "kill -9 $$"}, kPatient);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGKILL);

  r = RunProcess({"/bin/sh", "-c", "echo \"$RC_PROBE\""}, {.timeout = kPatience, .env = {"RC_PROBE=passed"}});
  EXPECT_EQ(r.output, "passed\n");
}

TEST(RunProcess, BoundsHugeOutput) {
  RunOptions o;
  o.timeout = kPatience;
  o.max_output = 1000;
  auto r = RunProcess({"/usr/bin/head", "-c", "5000000", "/dev/zero"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.size(), 1000u);
}

TEST(RunProcess, TimeLimitKillsAndReapsTheWholeGroup) {
  RunOptions o;
  RunResult r;
  // The shell prints its background child's pid, then both hang. The limit has to pass after the
  // shell printed: a busy machine that was slower than that is given a longer one.
  for (auto limit = 300ms; r.output.empty() && limit <= kPatience; limit *= 2) {
    o.timeout = limit;
    r = RunProcess({"/bin/sh", "-c", "/bin/sleep 600 & echo $!; /bin/sleep 600"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, RunResult::kTimedOut);
  }
  ASSERT_FALSE(r.output.empty());
  const pid_t grandchild = std::stoi(r.output);
  EXPECT_TRUE(testing::WaitUntil([&] { return ProcessGoneOrZombie(grandchild); }));
}

TEST(RunProcess, StopTokenEndsTheRun) {
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  RunOptions o;
  o.timeout = 0ms;
  o.stop = src.get_token();
  auto r = RunProcess({"/bin/sleep", "30"}, o);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.status, -1);
}

// A stop ends the child as a service manager stops a service: SIGTERM to its whole group, the
// grace for all of it to end, and SIGKILL to what is left.
TEST(RunProcess, AStopGivesTheGroupItsGraceThenKillsWhatIsLeft) {
  // Records the TERM, takes a moment, records its end.
  const std::string endsCleanly =
      "trap '/bin/echo TERM >> log; /bin/sleep 0.3; /bin/echo ended >> log; exit 0' TERM; "
      "/bin/sleep 600 & /bin/echo $$ $! >> pids; /bin/echo > ready; wait";
  struct Case {
    const char* what;
    std::string script;
    std::chrono::milliseconds grace;
    const char* log;  // what the group wrote
  };
  const Case cases[] = {
      {"a child that ends on TERM", endsCleanly, kPatience, "TERM\nended\n"},
      // The child ends at once, its own child still takes its moment.
      {"a grandchild that ends on TERM", "/bin/sh -c \"" + endsCleanly + "\" & /bin/echo $$ >> pids; wait", kPatience,
       "TERM\nended\n"},
      {"a child and a grandchild that ignore TERM",
       "trap '' TERM; /bin/sleep 600 & /bin/echo $$ $! >> pids; /bin/echo > ready; wait", 300ms, ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::stop_source stop;
    std::jthread stopper([&] {
      if (testing::WaitUntil([&] { return std::filesystem::exists(dir.path() / "ready"); })) stop.request_stop();
    });
    RunOptions o;
    o.timeout = 0ms;
    o.stop = stop.get_token();
    o.stop_grace = c.grace;
    o.cwd = dir.path().string();
    RunResult r;
    std::atomic<bool> returned{false};
    std::jthread run([&] {
      r = RunProcess({"/bin/sh", "-c", c.script}, o);
      returned = true;
    });
    std::vector<pid_t> pids;
    if (!testing::WaitUntil([&] { return returned.load(); })) {
      ADD_FAILURE() << c.what << ": the run outlives the grace";
      std::istringstream in(testing::ReadAll(dir.path() / "pids"));
      for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
    }
    run.join();
    EXPECT_TRUE(r.stopped) << c.what;
    EXPECT_EQ(testing::ReadAll(dir.path() / "log"), c.log) << c.what;
    std::istringstream in(testing::ReadAll(dir.path() / "pids"));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    EXPECT_GE(pids.size(), 2u) << c.what;
    for (const pid_t pid : pids) {
      EXPECT_TRUE(testing::WaitUntil([&] { return ProcessGoneOrZombie(pid); })) << c.what << ": " << pid << " is left";
    }
  }
}

// A command that must not be cut short, and may wait for this very process to end, is left
// running at a stop when asked: the run returns at the stop, and the child, neither signalled nor
// reaped, finishes by itself.
TEST(RunProcess, AStopCanLeaveTheChildToFinishByItself) {
  testing::TempDir dir;
  const std::string script =
      "trap '/bin/echo TERM >> log' TERM; /bin/echo $$ > pid.new && /bin/mv pid.new pid; "
      "while [ ! -e release ]; do /bin/sleep 0.05; done; /bin/echo finished >> log; exit 7";
  std::stop_source stop;
  std::jthread stopper([&] {
    if (testing::WaitUntil([&] { return std::filesystem::exists(dir.path() / "pid"); })) stop.request_stop();
  });
  RunOptions o;
  o.timeout = 0ms;
  o.stop = stop.get_token();
  o.leave_running_at_stop = true;
  o.cwd = dir.path().string();
  const RunResult r = RunProcess({"/bin/sh", "-c", script}, o);
  stopper.join();
  EXPECT_TRUE(r.stopped);
  const std::string pid = testing::ReadAll(dir.path() / "pid");
  ASSERT_FALSE(pid.empty());
  const pid_t child = std::stoi(pid);
  EXPECT_FALSE(ProcessGoneOrZombie(child)) << "the child was ended";
  std::ofstream(dir.path() / "release").close();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child) << "the child was reaped";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  EXPECT_EQ(testing::ReadAll(dir.path() / "log"), "finished\n") << "the child was signalled";
}

// A descriptor this process opened without close-on-exec (as a library may) stays out of every
// child: a child starts with standard input, output and error only.
TEST(Children, StartWithOnlyTheStandardDescriptors) {
  testing::TempDir dir;
  const UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  ASSERT_EQ(::fcntl(leaked.get(), F_GETFD) & FD_CLOEXEC, 0);
  const struct {
    const char* how;
    std::function<void(const std::string& lister)> start;
  } cases[] = {
      {"RunProcess", [](const std::string& lister) { EXPECT_EQ(RunProcess({lister}, kPatient).status, 0); }},
      {"StartProcess",
       [](const std::string& lister) {
         const auto pid = StartProcess({lister});
         ASSERT_TRUE(pid) << pid.error();
         int status = -1;
         ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
      {"StartProcessAs",
       [](const std::string& lister) {
         const auto root = LookUpUser(0);
         ASSERT_TRUE(root) << root.error();
         const auto pid = StartProcessAs(*root, {lister});
         ASSERT_TRUE(pid) << pid.error();
         int status = -1;
         ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
  };
  for (const auto& c : cases) {
    const auto listing = dir.path() / (std::string(c.how) + ".fds");
    c.start(testing::WriteDescriptorLister(dir.path() / c.how, listing).string());
    ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(listing); })) << c.how;
    const auto fds = testing::ListedDescriptors(listing);
    std::vector<int> numbers;
    for (const auto& [fd, target] : fds) numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << c.how << ":\n" << testing::ReadAll(listing);
  }
}

// As root, a program started for a user takes on all of that user's identity, and none of the
// signal state of the thread that started it.
TEST(StartProcessAs, TheChildHasTheUsersIdentityAndDefaultSignals) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  const auto nobody = LookUpUser(65534);
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_EQ(nobody->groups, std::vector<gid_t>{nobody->gid});
  testing::TempDir dir;
  const auto reports = dir.path() / "reports";
  std::filesystem::create_directories(reports);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  std::filesystem::permissions(reports, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const auto identity = reports / "identity";
  const auto status = reports / "status";
  // An ignored signal stays ignored across exec, and a blocked one stays blocked.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &saved), 0);
  sigset_t block, before;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);
  // Supplementary groups of the starter's that the child must not keep.
  std::vector<gid_t> starterGroups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  ASSERT_EQ(::getgroups(static_cast<int>(starterGroups.size()), starterGroups.data()),
            static_cast<int>(starterGroups.size()));
  const gid_t extra[] = {0, 4242};
  ASSERT_EQ(::setgroups(2, extra), 0);
  const auto shell = StartProcessAs(*nobody,
                                    {"/bin/sh", "-c",
                                     "{ /usr/bin/id -u; /usr/bin/id -g; /usr/bin/id -G; echo \"$HOME $USER $LOGNAME $RC_PROBE\"; "
                                     "} > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                                     identity.string()},
                                    {"RC_PROBE=passed", "HOME=/not-the-users"});
  // A shell sets its own signal mask, so the signal state is read by a program that leaves it
  // as exec gave it: cp copies its own status.
  const auto copier = StartProcessAs(*nobody, {"/bin/cp", "/proc/self/status", status.string()}, {});
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGUSR2, &saved, nullptr);
  ::setgroups(starterGroups.size(), starterGroups.data());
  for (const auto& pid : {shell, copier}) {
    ASSERT_TRUE(pid) << pid.error();
    int wstatus = -1;
    ASSERT_EQ(::waitpid(*pid, &wstatus, 0), *pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  }
  const std::string id = std::to_string(nobody->uid), gid = std::to_string(nobody->gid);
  EXPECT_EQ(testing::ReadAll(identity), id + "\n" + gid + "\n" + gid + "\n" + nobody->home + " nobody nobody passed\n");
  std::string kept;
  std::istringstream lines(testing::ReadAll(status));
  for (std::string line; std::getline(lines, line);) {
    for (const char* field : {"Uid:", "Gid:", "Groups:", "SigBlk:", "SigIgn:"})
      if (line.starts_with(field)) kept += line + "\n";
  }
  EXPECT_EQ(kept, "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n" + "Gid:\t" + gid + "\t" + gid + "\t" + gid +
                      "\t" + gid + "\n" + "Groups:\t" + gid + " \n" + "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(StartProcessAs, SaysWhyTheProgramCouldNotStart) {
  const auto root = LookUpUser(0);
  ASSERT_TRUE(root) << root.error();
  testing::TempDir dir;
  const auto notExecutable = dir.path() / "not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {"rc-no-such-program", "exec: \"rc-no-such-program\": No such file or directory"},
      {"/nonexistent/program", "exec: \"/nonexistent/program\": No such file or directory"},
      {notExecutable.string(), "exec: \"" + notExecutable.string() + "\": Permission denied"},
      {"", "no program given"},
  };
  for (const auto& c : cases) {
    const auto pid = StartProcessAs(*root, {c.program});
    ASSERT_FALSE(pid) << c.program;
    EXPECT_EQ(pid.error(), c.error);
  }
  // Found on the search path, as StartProcess finds it.
  const auto pid = StartProcessAs(*root, {"true"});
  ASSERT_TRUE(pid) << pid.error();
  int status = -1;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LookUpUser, NamesGroupsAndUnknownUsers) {
  const auto root = LookUpUser(0);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->name, "root");
  EXPECT_FALSE(root->shell.empty());
  EXPECT_EQ(root->Env(),
            (std::vector<std::string>{"HOME=" + root->home, "USER=root", "LOGNAME=root", "SHELL=" + root->shell}));
  EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), root->gid), root->groups.end());
  EXPECT_EQ(LookUpUser(4000000123u).error(), "user 4000000123 is not in the user database");
}

TEST(TimedRun, OneRuleForTheLimitTheStatusAndTheOutput) {
  const struct {
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    int status;
    std::size_t output;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 7"}, kPatience, 7, 0},
      {{"/bin/sh", "-c", "kill -9 $$"}, kPatience, -1, 0},
      {{"/nonexistent/program"}, kPatience, -1, 0},
      {{"/bin/sleep", "30"}, 200ms, RunResult::kTimedOut, 0},
      // Zero and below are limits that have passed, never "no limit".
      {{"/bin/sleep", "30"}, 0ms, RunResult::kTimedOut, 0},
      {{"/bin/sleep", "30"}, -1000ms, RunResult::kTimedOut, 0},
      {{"/usr/bin/head", "-c", "100000", "/dev/zero"}, kPatience, 0, kTimedRunOutputBytes},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args(c.argv.begin() + 1, c.argv.end());
    const RunResult r = TimedRun(c.argv[0], args, c.limit);
    EXPECT_EQ(r.status, c.status) << c.argv.back();
    EXPECT_EQ(r.output.size(), c.output) << c.argv.back();
  }
}

TEST(RunWithTimeout, OutputFallbackAndTimeout) {
  const struct {
    std::string command;
    std::vector<std::string> arguments;
    std::string onFailure;
    std::string want;
  } cases[] = {
      {"/bin/sh", {"-c", "echo x86_64"}, kCommandFailedFallback, "x86_64"},
      {"/bin/sh", {"-c", "printf 'two\\n\\n'"}, kCommandFailedFallback, "two\n"},
      {"/bin/true", {}, kCommandFailedFallback, ""},
      {"/bin/false", {}, kCommandFailedFallback, "x86_64"},
      {"/bin/false", {}, "", ""},
  };
  // The one-second limit is the function's own: a busy machine that misses it for a short run
  // gets "" back, so such a run is asked again until it is answered.
  for (const auto& c : cases) {
    std::string got;
    EXPECT_TRUE(testing::WaitUntil([&] { return (got = RunWithTimeout(c.command, c.arguments, c.onFailure)) == c.want; }))
        << c.command << " " << c.arguments.size() << ": " << got;
  }
  EXPECT_EQ(RunWithTimeout("/bin/sleep", {"5"}), "");
}

}  // namespace
}  // namespace rc::commonutils::process
