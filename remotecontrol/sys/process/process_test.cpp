/*
 * Checks the CPU sampler against a proc tree written into a temporary directory: each test writes
 * machine and own counters, primes a sampler with GetProcess, moves the counters on and checks the
 * percentages or the interval GetNewFps returns. A parameter table covers the x86 and ARM step
 * rules and their clamps, and single tests cover odd command names, a missing cpu line, bad or
 * missing files, zero elapsed time, an unknown pid and the real /proc.
 */
#include "remotecontrol/sys/process/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "testing/temp_dir.hpp"

namespace rc::process {
namespace {

// A /proc stand-in whose counters the test moves forward by hand.
class FakeProc {
 public:
  // The sampler reads "<pid>/stat" under the root, so the directory is named after this process's
  // pid, the pid every test passes to GetProcess.
  FakeProc() { std::filesystem::create_directories(dir_.path() / std::to_string(getpid())); }
  const std::filesystem::path& root() const { return dir_.path(); }

  void SetMachine(long long total, long long idle) {
    // user system idle, the rest zero: total = user + idle.
    std::ofstream(dir_.path() / "stat") << "intr 1 2 3\ncpu  " << (total - idle) << " 0 0 " << idle
                                        << " 0 0 0 0 0 0\ncpu0 1 1 1 1 1 1 1 1 0 0\n";
  }
  void SetOwn(long long utime, long long stime, const std::string& comm = "rcagent") {
    // utime and stime land in fields 14 and 15, after the parenthesised command name, as in the
    // kernel's per-process stat layout.
    std::ofstream(dir_.path() / std::to_string(getpid()) / "stat")
        << getpid() << " (" << comm << ") S 1 1 1 0 -1 4194560 100 0 0 0 " << utime << " " << stime
        << " 0 0 20 0 4 0 100 1000 10\n";
  }

 private:
  testing::TempDir dir_;
};

// EXPECT_TRUE rather than ASSERT_TRUE, since gtest's fatal assertions need a void function; a
// failed GetProcess yields nullptr, which the caller's ASSERT_TRUE(p) stops on.
std::unique_ptr<Proc> Primed(FakeProc& proc, bool arm) {
  proc.SetMachine(100000, 50000);
  proc.SetOwn(1000, 0);
  auto p = GetProcess(getpid(), arm, proc.root());
  EXPECT_TRUE(p.has_value());
  return p ? std::move(*p) : nullptr;
}

// Moves time forward by 1000 ticks of which the agent used `share` percent.
void Advance(FakeProc& proc, int step, double share) {
  // For share 12.5 and step 1: total grows by 1000, idle by 500 and utime by 125 to 1125, so the
  // agent used 125 of 1000 ticks; the cast drops any fraction of a tick.
  proc.SetMachine(100000 + 1000LL * step, 50000 + 500LL * step);
  proc.SetOwn(1000 + static_cast<long long>(share * 10) * step, 0);
}

struct GovernorCase {
  bool arm;
  int interval;
  double share;
  int expected;
};

class GovernorTable : public ::testing::TestWithParam<GovernorCase> {};

TEST_P(GovernorTable, StepsThenClamps) {
  const auto c = GetParam();
  FakeProc proc;
  auto p = Primed(proc, c.arm);
  ASSERT_TRUE(p);
  Advance(proc, 1, c.share);
  const auto [interval, ok] = p->GetNewFps(c.interval);
  EXPECT_TRUE(ok);
  EXPECT_EQ(interval, c.expected);
}

// Beyond the step cases, an interval outside the bounds comes back clamped even with no step: 80
// becomes 75 and 10 becomes 25 on x86, 200 becomes 150 on ARM.
INSTANTIATE_TEST_SUITE_P(
    Edges, GovernorTable,
    ::testing::Values(
        // x86
        GovernorCase{false, 50, 10, 40}, GovernorCase{false, 50, 40, 55}, GovernorCase{false, 50, 60, 60},
        GovernorCase{false, 75, 60, 75}, GovernorCase{false, 30, 5, 25}, GovernorCase{false, 50, 20, 50},
        GovernorCase{false, 50, 35, 50}, GovernorCase{false, 50, 50, 50}, GovernorCase{false, 80, 25, 75},
        GovernorCase{false, 25, 5, 25}, GovernorCase{false, 10, 0, 25}, GovernorCase{false, 72, 45, 75},
        // ARM
        GovernorCase{true, 50, 5, 45}, GovernorCase{true, 50, 12, 50}, GovernorCase{true, 50, 30, 55},
        GovernorCase{true, 50, 70, 60}, GovernorCase{true, 145, 70, 150}, GovernorCase{true, 50, 10, 50},
        GovernorCase{true, 50, 14, 50}, GovernorCase{true, 150, 70, 150}, GovernorCase{true, 200, 0, 150}));

TEST(CpuSampler, MeasuresSharesBetweenSamples) {
  FakeProc proc;
  auto p = Primed(proc, false);
  ASSERT_TRUE(p);
  Advance(proc, 1, 12.5);
  const CpuUsage u = p->GetCPUUsage();
  EXPECT_TRUE(u.error.empty());
  EXPECT_DOUBLE_EQ(u.agent, 12.5);
  EXPECT_DOUBLE_EQ(u.machine, 50.5);  // (500 * 1000 / 1000 + 5) / 10
}

TEST(CpuSampler, CommandNameWithBlanksDoesNotShiftFields) {
  FakeProc proc;
  proc.SetMachine(100000, 50000);
  proc.SetOwn(1000, 0, "my agent (x) 7 8");
  auto p = GetProcess(getpid(), false, proc.root());
  ASSERT_TRUE(p.has_value());
  proc.SetMachine(101000, 50500);
  proc.SetOwn(1100, 100, "my agent (x) 7 8");
  // utime plus stime moved from 1000 + 0 to 1100 + 100, 200 of 1000 ticks, hence 20, although the
  // name holds blanks, digits and a closing parenthesis.
  EXPECT_DOUBLE_EQ((*p)->GetCPUUsage().agent, 20.0);
}

TEST(CpuSampler, MissingCpuLineOnlyClamps) {
  FakeProc proc;
  auto p = Primed(proc, false);
  ASSERT_TRUE(p);
  // With no cpu line the test expects zero percentages and no error, so GetNewFps(90) only clamps
  // to the x86 maximum of 75.
  std::ofstream(proc.root() / "stat") << "intr 1 2\nctxt 5\n";
  const CpuUsage u = (*p).GetCPUUsage();
  EXPECT_TRUE(u.error.empty());
  EXPECT_EQ(u.agent, 0);
  EXPECT_EQ(u.machine, 0);
  EXPECT_EQ(p->GetNewFps(90), std::make_pair(75, true));
}

TEST(CpuSampler, FailuresKeepTheInterval) {
  FakeProc proc;
  auto p = Primed(proc, false);
  ASSERT_TRUE(p);
  // A malformed counter line, then an unreadable machine file, then an unreadable own file.
  std::ofstream(proc.root() / "stat") << "cpu 1 2 x 4 5 6 7 8\n";
  EXPECT_EQ(p->GetNewFps(50), std::make_pair(50, false));
  std::ofstream(proc.root() / "stat") << "cpu 1 2 3\n";
  EXPECT_EQ(p->GetNewFps(50), std::make_pair(50, false));
  // Twenty nines exceed long long, so an overflowing counter also counts as a failure.
  std::ofstream(proc.root() / "stat") << "cpu 99999999999999999999 2 3 4 5 6 7 8\n";
  EXPECT_EQ(p->GetNewFps(50), std::make_pair(50, false));
  std::filesystem::remove(proc.root() / "stat");
  EXPECT_EQ(p->GetNewFps(50), std::make_pair(50, false));
  // Valid machine counters come back first, so this failure comes only from the missing own stat
  // file.
  Advance(proc, 2, 10);
  std::filesystem::remove(proc.root() / std::to_string(getpid()) / "stat");
  EXPECT_EQ(p->GetNewFps(50), std::make_pair(50, false));
}

TEST(CpuSampler, NoTimePassedChangesNothingButTheClamp) {
  FakeProc proc;
  auto p = Primed(proc, true);
  ASSERT_TRUE(p);
  const CpuUsage u = p->GetCPUUsage();
  // Without Advance no tick passed since priming, so the share is 0/0, a NaN, yet GetNewFps(20) on
  // ARM still returns true, clamped up to 25.
  EXPECT_TRUE(std::isnan(u.agent));
  EXPECT_EQ(p->GetNewFps(20), std::make_pair(25, true));
}

TEST(CpuSampler, MissingProcessIsAnError) {
  FakeProc proc;
  EXPECT_FALSE(GetProcess(999999, false, proc.root()).has_value());
}

TEST(CpuSampler, RealProcSanity) {
  auto p = GetProcess(getpid(), false);
  ASSERT_TRUE(p.has_value()) << p.error();
  // volatile keeps the busy loop from being optimised away so processor time is really spent; the
  // share may still be NaN if no tick passed, hence the guarded check.
  volatile double sink = 0;
  for (int i = 0; i < 2000000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  const CpuUsage u = (*p)->GetCPUUsage();
  EXPECT_TRUE(u.error.empty()) << u.error;
  if (!std::isnan(u.agent)) {
    EXPECT_GE(u.agent, 0);
    EXPECT_LE(u.agent, 100.0);
  }
}

}  // namespace
}  // namespace rc::process
