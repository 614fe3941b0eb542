// The files a desktop program is handed go by their time, whatever becomes of the agent: the
// user's remover starts with the program and waits for it by itself, a page goes within its own
// bound while its program still runs, no file goes while its program runs, a remover ends once
// nothing is left for it, a process given the program's pid later is not the program, the removers
// of ended programs are bounded, and the files of a start refused at the bound go at once.

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/commonutils/desktop_user/desktop_program.hpp"
#include "internal/commonutils/user/user_private_folder.hpp"
#include "remotecontrol/desktop/desktop_launcher.hpp"
#include "remotecontrol/desktop/forwarding_page.hpp"
#include "remotecontrol/desktop/remover_processes.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_program.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/wait.hpp"

namespace rc::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commonutils::desktop_user::DesktopProgram;
using commonutils::user::UserPrivateFolder;
using testing::WaitUntil;

constexpr const char* kChildFolder = "RC_LAUNCHER_TEST_AGENT_FOLDER";

// A private folder of this process's user in `parent`, holding one file.
UserPrivateFolder HandedFolder(const fs::path& parent, const char* prefix) {
  auto folder = UserPrivateFolder::Create(std::nullopt, parent.string(), prefix);
  EXPECT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->Add("handed", "secret\n"));
  return std::move(*folder);
}

// A program's files: a copy of an authority in a folder of its own in `parent`, whose path goes to
// `path`.
DesktopProgram HandedACopy(const fs::path& parent, std::string& path) {
  DesktopProgram program;
  program.files.push_back(HandedFolder(parent, commonutils::desktop_user::kXauthorityCopyPrefix));
  path = program.files.back().Path();
  return program;
}

// A program that notes its pid in `<dir>/<name>.pid` and runs until `<dir>/release` appears or
// the note is gone with the test's folder.
std::vector<std::string> WaitingProgram(const fs::path& dir, const std::string& name) {
  return {"/bin/sh", "-c",
          "echo $$ > \"$1.tmp\" && /bin/mv \"$1.tmp\" \"$1\"; while [ -e \"$1\" ] && [ ! -e \"$2\" ]; do /bin/sleep 0.05; done",
          name, (dir / (name + ".pid")).string(), (dir / "release").string()};
}

pid_t PidIn(const fs::path& file) {
  const std::string text = testing::ReadAll(file);
  return text.empty() ? -1 : std::stoi(text);
}

// The fields of /proc/<pid>/stat after the command's name: the state first, the start time 20th.
std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat = testing::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(") ");
  std::vector<std::string> fields;
  if (end == std::string::npos) return fields;
  std::istringstream in(stat.substr(end + 2));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::string StartTime(pid_t pid) {
  const auto fields = StatFields(pid);
  return fields.size() > 19 ? fields[19] : std::string();
}

// The "/bin/sleep 1" a remover waits in between two looks at its program; -1 while there is none.
pid_t RemoversPause(pid_t remover) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    const auto fields = StatFields(pid);
    if (fields.size() > 1 && fields[1] == std::to_string(remover) &&
        testing::ReadAll(entry.path() / "cmdline") == std::string("/bin/sleep\0" "1\0", 13))
      return pid;
  }
  return -1;
}

// Starts "/bin/sleep 600" as a child with the pid `pid`, which must be free: the kernel handing a
// pid out again. -1 (errno set) when this process may not choose pids or `pid` is taken.
pid_t StartSleeperWithPid(pid_t pid) {
  char path[] = "/bin/sleep";
  char seconds[] = "600";
  char* const argv[] = {path, seconds, nullptr};
  char* const envp[] = {nullptr};
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
  args.set_tid_size = 1;
  const long started = ::syscall(SYS_clone3, &args, sizeof args);
  if (started == 0) {
    // The child of a process with threads: nothing but system calls until the new program.
    ::syscall(SYS_execve, path, argv, envp);
    ::syscall(SYS_exit_group, 127);
  }
  return static_cast<pid_t>(started);
}

// Ends what a test started and left: its programs, then its removers.
struct EndWhatWasStarted {
  fs::path dir;
  ~EndWhatWasStarted() {
    std::ofstream(dir / "release") << "";
    for (const pid_t remover : RemoversOf(dir)) ::kill(-remover, SIGKILL);
  }
};

// The agent of the test below: starts a program with a page and a copy of an authority, tells
// where they are, and waits to be killed.
void RunAgentToBeKilled(const fs::path& dir) {
  ::setpgid(0, 0);
  DesktopLauncher launcher(4, 1s, 1s);
  std::string copy;
  DesktopProgram program = HandedACopy(dir, copy);
  UserPrivateFolder page = HandedFolder(dir, kPageFolderPrefix);
  const std::string pagePath = page.Path();
  ASSERT_TRUE(launcher.StartPrepared(std::move(program), WaitingProgram(dir, "program"), {}, std::move(page)));
  testing::WriteAll(dir / "folders.tmp", pagePath + "\n" + copy + "\n");
  fs::rename(dir / "folders.tmp", dir / "folders");
  for (;;) std::this_thread::sleep_for(1h);
}

// The agent is killed, with its process group, while the program it started runs: the page
// goes after the program's read time and the kept time, the copy stays while the program runs
// and goes the kept time after it ended.
TEST(HandedFiles, GoByTheirTimeWhenTheAgentIsKilled) {
  if (const char* dir = std::getenv(kChildFolder)) return RunAgentToBeKilled(dir);
  testing::TempDir dir;
  const EndWhatWasStarted end{dir.path()};
  pid_t agent = testing::SpawnChild({"/proc/self/exe", "--gtest_filter=HandedFiles.GoByTheirTimeWhenTheAgentIsKilled"},
                                    {.env = {std::string(kChildFolder) + "=" + dir.path().string()},
                                     .log_file = (dir.path() / "agent.log").string()});
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.path() / "folders") && fs::exists(dir.path() / "program.pid"); }))
      << testing::ReadAll(dir.path() / "agent.log");
  std::istringstream lines(testing::ReadAll(dir.path() / "folders"));
  std::string page, copy;
  std::getline(lines, page);
  std::getline(lines, copy);
  const pid_t program = PidIn(dir.path() / "program.pid");
  ASSERT_EQ(::kill(-agent, SIGKILL), 0);
  EXPECT_EQ(testing::WaitChild(agent), -1);
  ASSERT_TRUE(testing::ProcessRuns(program));

  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(page); })) << "the page outlives its time";
  EXPECT_TRUE(fs::exists(copy)) << "the copy went while its program runs";
  EXPECT_TRUE(testing::ProcessRuns(program));
  std::ofstream(dir.path() / "release") << "";
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(copy); })) << "the copy outlives its program's end";
}

// The launcher goes while its program runs, as at the agent's end: the program ends unreaped, and
// its copy goes the kept time after that all the same.
TEST(HandedFiles, GoByTheirTimeWhenTheirProgramIsNotReaped) {
  testing::TempDir dir;
  const EndWhatWasStarted end{dir.path()};
  std::string copy;
  {
    DesktopLauncher launcher(4, 100ms);
    DesktopProgram program = HandedACopy(dir.path(), copy);
    ASSERT_TRUE(launcher.StartPrepared(std::move(program), WaitingProgram(dir.path(), "program"), {}));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.path() / "program.pid"); }));
  }
  const pid_t program = PidIn(dir.path() / "program.pid");
  std::ofstream(dir.path() / "release") << "";
  ASSERT_TRUE(WaitUntil([&] { return !testing::ProcessRuns(program); }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(copy); })) << "the copy outlives its program's end";
  EXPECT_EQ(::waitpid(program, nullptr, 0), program);
}

// A remover ended before its time, by whatever: the files it held go when their program ends,
// or at once when it has ended.
TEST(HandedFiles, ThoseOfARemoverEndedEarlyGoWithTheirProgram) {
  testing::TempDir dir;
  const EndWhatWasStarted end{dir.path()};
  DesktopLauncher launcher(4, 10min);
  std::string copy, quickCopy;
  DesktopProgram running = HandedACopy(dir.path(), copy);
  ASSERT_TRUE(launcher.StartPrepared(std::move(running), WaitingProgram(dir.path(), "program"), {}));
  DesktopProgram quick = HandedACopy(dir.path(), quickCopy);
  ASSERT_TRUE(launcher.StartPrepared(std::move(quick), {"/bin/true"}, {}));
  ASSERT_TRUE(WaitUntil([&] { return launcher.Running() == 1; }));
  for (const auto& folder : {copy, quickCopy}) {
    const auto removers = RemoversOf(folder);
    ASSERT_EQ(removers.size(), 1u) << folder;
    ASSERT_EQ(::kill(-removers[0], SIGKILL), 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(quickCopy); })) << "the ended program's copy stays";
  EXPECT_TRUE(fs::exists(copy)) << "the copy went while its program runs";
  std::ofstream(dir.path() / "release") << "";
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(copy); })) << "the copy outlives its program";
}

// A remover whose files all went while its program ran (the user removed them) has nothing left to
// remove once the program ended: it ends then, and does not wait out the kept time first.
TEST(HandedFiles, ARemoverWithNothingLeftEndsWithItsProgram) {
  struct Case {
    const char* name;
    bool page;
    bool copy;
  };
  for (const Case& c : {Case{"a page", true, false}, Case{"a copy", false, true}, Case{"a page and a copy", true, true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const EndWhatWasStarted end{dir.path()};
    // Times no test waits out: the page is still the remover's own when its program ends.
    DesktopLauncher launcher(4, 10min, 10min);
    DesktopProgram program;
    std::optional<UserPrivateFolder> page;
    std::vector<std::string> handed;
    if (c.copy) {
      program.files.push_back(HandedFolder(dir.path(), commonutils::desktop_user::kXauthorityCopyPrefix));
      handed.push_back(program.files.back().Path());
    }
    if (c.page) {
      page = HandedFolder(dir.path(), kPageFolderPrefix);
      handed.push_back(page->Path());
    }
    ASSERT_TRUE(launcher.StartPrepared(std::move(program), WaitingProgram(dir.path(), "program"), {}, std::move(page)));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.path() / "program.pid") && RemoversOf(dir.path()).size() == 1; }));
    for (const auto& folder : handed) fs::remove_all(folder);
    std::ofstream(dir.path() / "release") << "";
    ASSERT_TRUE(WaitUntil([&] { return launcher.Running() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return RemoversOf(dir.path()).empty(); })) << "the remover waits with nothing to remove";
  }
}

// The program's pid given to another process after the program ended and was reaped is not the
// program: its remover, which saw the program's start time, takes the files away by their time.
// While the program itself runs under that pid, they stay.
TEST(HandedFiles, AProcessGivenTheProgramsPidLaterIsNotTheProgram) {
  testing::TempDir dir;
  const EndWhatWasStarted end{dir.path()};
  DesktopLauncher launcher(4, 100ms);
  std::string copy;
  DesktopProgram program = HandedACopy(dir.path(), copy);
  ASSERT_TRUE(launcher.StartPrepared(std::move(program), WaitingProgram(dir.path(), "program"), {}));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir.path() / "program.pid") && RemoversOf(copy).size() == 1; }));
  const pid_t pid = PidIn(dir.path() / "program.pid");
  const pid_t remover = RemoversOf(copy)[0];
  const std::string started = StartTime(pid);
  ASSERT_FALSE(started.empty());
  ASSERT_TRUE(WaitUntil([&] { return RemoversPause(remover) > 0; })) << "the remover goes on waiting for its program";
  EXPECT_TRUE(fs::exists(copy)) << "the copy went while its program runs";

  // The remover stands still while the program ends, is reaped and its pid goes to a new process.
  ASSERT_EQ(::kill(-remover, SIGSTOP), 0);
  std::ofstream(dir.path() / "release") << "";
  ASSERT_TRUE(WaitUntil([&] { return launcher.Running() == 0; }));
  const pid_t other = StartSleeperWithPid(pid);
  const int error = errno;
  struct EndOther {
    pid_t pid;
    ~EndOther() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } endOther{other};
  if (other < 0) {
    ::kill(-remover, SIGCONT);
    GTEST_SKIP() << "no new process with the program's pid " << pid << ": " << std::strerror(error);
  }
  ASSERT_EQ(other, pid);
  ASSERT_NE(StartTime(other), started) << "a process started later has another start time";
  ASSERT_EQ(::kill(-remover, SIGCONT), 0);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(copy); })) << "the remover takes another process for its program";
  EXPECT_TRUE(testing::ProcessRuns(other));
}

// A flood of quick programs with a folder each, two long ones beside them: the removers of ended
// programs stay within the bound, the oldest one's files going at once, and the files of the
// programs still running stay.
TEST(HandedFiles, RemoversAreBoundedAndFilesOfRunningProgramsStay) {
  constexpr std::size_t kMax = 4;
  constexpr int kQuick = 160;
  testing::TempDir dir;
  const EndWhatWasStarted end{dir.path()};
  testing::LogCapture log;
  DesktopLauncher launcher(kMax, 120s);
  std::vector<std::string> kept;
  for (const char* name : {"long1", "long2"}) {
    DesktopProgram program;
    program.files.push_back(HandedFolder(dir.path(), commonutils::desktop_user::kXauthorityCopyPrefix));
    kept.push_back(program.files.back().Path());
    ASSERT_TRUE(launcher.StartPrepared(std::move(program), WaitingProgram(dir.path(), name), {}));
  }
  const fs::path quick = dir.path() / "quick";
  fs::create_directories(quick);
  std::size_t most = 0;
  for (int i = 0; i < kQuick; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return launcher.Running() < kMax; }));
    DesktopProgram program;
    program.files.push_back(HandedFolder(quick, commonutils::desktop_user::kXauthorityCopyPrefix));
    ASSERT_TRUE(launcher.StartPrepared(std::move(program), {"/bin/true"}, {}, HandedFolder(quick, kPageFolderPrefix)));
    most = std::max(most, RemoversOf(dir.path()).size());
  }
  ASSERT_TRUE(WaitUntil([&] { return launcher.Running() == 2; }));
  // At most kMax for programs that run, and kMax for programs that ended; one more for the moment
  // between a program's reaping and the end of the oldest remover.
  EXPECT_LE(most, 2 * kMax + 1) << "removers alive at once";
  EXPECT_TRUE(WaitUntil([&] { return RemoversOf(dir.path()).size() <= 2 + kMax; })) << RemoversOf(dir.path()).size();
  const auto left = std::distance(fs::directory_iterator(quick), fs::directory_iterator());
  EXPECT_LE(left, static_cast<long>(2 * kMax)) << "folders of ended programs left";
  EXPECT_NE(log.Since().find(" removing an ended program's files before their time"), std::string::npos);
  for (const auto& folder : kept) EXPECT_TRUE(fs::exists(folder)) << folder;
  for (const char* name : {"long1", "long2"}) EXPECT_TRUE(testing::ProcessRuns(PidIn(dir.path() / (std::string(name) + ".pid"))));
}

// A start refused because too many programs run leaves none of the files it was to hand over.
TEST(HandedFiles, ThoseOfAStartRefusedAtTheBoundGoAtOnce) {
  testing::TempDir dir;
  const EndWhatWasStarted end{dir.path()};
  DesktopLauncher launcher(1, 120s);
  ASSERT_TRUE(launcher.StartPrepared({}, WaitingProgram(dir.path(), "running"), {}));
  std::string copy;
  DesktopProgram program = HandedACopy(dir.path(), copy);
  UserPrivateFolder page = HandedFolder(dir.path(), kPageFolderPrefix);
  const std::string pagePath = page.Path();
  const auto started = launcher.StartPrepared(std::move(program), {"/bin/true"}, {}, std::move(page));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "too many programs started and still running");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(pagePath));
}

}  // namespace
}  // namespace rc::desktop
