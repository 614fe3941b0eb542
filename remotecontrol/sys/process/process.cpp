/*
 * Turns the machine's and this process's CPU counters under a proc-style root into a load share
 * that steers the capture interval. GetProcess checks that the pid's stat file opens, picks the
 * ARM or AMD step rule and takes a first sample, so the next GetNewFps measures from there. Each
 * GetCPUUsage reads the first "cpu" line, sums its eight counters and subtracts the totals kept
 * from the previous call. GetNewFps then passes the agent's share to the kind's Step, which
 * applies NextInterval and clamps the result.
 */
#include "remotecontrol/sys/process/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include "internal/commonutils/files/errno_text.hpp"
#include "internal/commonutils/files/in_file.hpp"
#include "internal/logger/logger.hpp"

namespace rc::process {

namespace {

// Caps how much of a stat line or process stat file is parsed, so an oversized file cannot grow
// the buffers without limit.
constexpr std::size_t kMaxStatLine = 64 * 1024;

// Any run of spaces, tabs or newlines separates words, and leading or trailing blanks give no
// empty word, so "  a\tb\n" yields {"a","b"} and an empty input yields none.
std::vector<std::string_view> SplitWhite(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The whole text must be a number: "12a" and "" fail, while "-3" parses, so callers reject
// negatives themselves.
bool ParseInt(std::string_view text, long long& out) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

std::string OpenError(const std::filesystem::path& path) { return commonutils::files::ErrnoText("open " + path.string()); }

// One host kind's step rule: how much lighter or heavier the agent's share makes the next interval.
struct LoadSteps {
  double light;  // below this share the interval shrinks by `faster`
  int faster;
  double moderate;  // above this share (up to 50) it grows by 5, above 50 by 10
  std::string_view lightText;  // the log line of a shrinking step
  int minInterval;
  int maxInterval;
};

// With the AMD rule, interval 40 and share 10 gives 30; share 40 gives 45; share 60 gives 50,
// clamped. A share of exactly 50, zero or NaN matches no branch and only the clamp applies.
int NextInterval(const LoadSteps& s, int interval, double x) {
  static constexpr std::string_view kTag = "Utils::startScreenWriter::LOOP::";
  if (x > 0 && x < s.light && interval > s.minInterval) {
    logger::Println(kTag, s.lightText);
    interval -= s.faster;
  } else if (x > s.moderate && x < 50 && interval < s.maxInterval) {
    logger::Println(kTag, " agent is consuming moderate cpu% reducing it");
    interval += 5;
  } else if (x > 50 && interval < s.maxInterval) {
    logger::Println(kTag, " agent is consuming very high cpu reducing it");
    interval += 10;
  }
  return std::clamp(interval, s.minInterval, s.maxInterval);
}

}  // namespace

ProcessSampler::ProcessSampler(pid_t pid, std::filesystem::path proc_root, pid_t self)
    : pid_(pid), proc_root_(std::move(proc_root)), self_(self) {}

CpuUsage ProcessSampler::GetCPUUsage() {
  static constexpr std::string_view kTag = "Utils::GetCurrentCPUUsage::";
  const auto path = proc_root_ / "stat";
  commonutils::files::InFile in(path);
  if (!in) {
    CpuUsage r;
    r.error = OpenError(path);
    logger::Println(kTag, " reading stat file");
    return r;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("cpu")) continue;
    // Truncating keeps the parse bounded; the eight counters sit near the start of the line, so
    // they survive the cut.
    if (line.size() > kMaxStatLine) line.resize(kMaxStatLine);
    // A word, then the eight machine-wide counters.
    const auto fields = SplitWhite(line);
    long long counters[8] = {};
    bool ok = fields.size() >= 9;
    // A negative or non-numeric counter makes the whole line unusable rather than being read as
    // zero.
    for (std::size_t i = 0; ok && i < 8; ++i) ok = ParseInt(fields[i + 1], counters[i]) && counters[i] >= 0;
    if (!ok) {
      CpuUsage r;
      r.error = "unexpected cpu line in " + path.string();
      logger::Println(kTag, " error parsing string ", r.error);
      return r;
    }
    return totalCPUUsage(counters);
  }
  return {};
}

CpuUsage ProcessSampler::totalCPUUsage(const long long (&counters)[8]) {
  long long total = 0;
  for (long long c : counters) {
    // Stops a wrapped sum from turning into a negative total and a nonsense share; the previous
    // totals stay untouched in that case.
    if (__builtin_add_overflow(total, c, &total)) {
      CpuUsage r;
      r.error = "cpu counters out of range";
      return r;
    }
  }
  const double totalNow = static_cast<double>(total);
  const double idleNow = static_cast<double>(counters[3]);
  auto [own, error] = getProcessDetails();

  // The deltas are taken before the stored values are replaced, so each call measures only the
  // time since the call before it.
  const double dTotal = totalNow - previousTotal_;
  const double dIdle = idleNow - previousIdle_;
  const double dOwn = own - previousUtime_;
  previousUtime_ = own;
  previousIdle_ = idleNow;
  previousTotal_ = totalNow;

  CpuUsage r;
  r.error = std::move(error);
  if (dTotal == 0) {
    // No time passed between the samples: no share can be measured.
    r.machine = r.agent = std::numeric_limits<double>::quiet_NaN();
  } else {
    // The busy share in percent plus one half: with dTotal 200 and dIdle 150, (50·1000/200 + 5)/10
    // gives 25.5.
    r.machine = ((dTotal - dIdle) * 1000 / dTotal + 5) / 10;
    // The agent's share of all machine time: 20 ticks of its own out of 200 gives 10.
    r.agent = dOwn * 100 / dTotal;
  }
  return r;
}

std::pair<double, std::string> ProcessSampler::getProcessDetails() const {
  static constexpr std::string_view kTag = "Utils::getProcessDetails::";
  const auto path = proc_root_ / std::to_string(self_) / "stat";
  commonutils::files::InFile in(path);
  if (!in) {
    std::string error = OpenError(path);
    logger::Println(kTag, "error reading process stat ", error);
    return {0, error};
  }
  std::string text(kMaxStatLine, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Only a hard read error counts: a file shorter than the buffer reaches end of file, which sets
  // failbit but not badbit, and its length comes from gcount.
  if (in.bad()) {
    logger::Println(kTag, " error parsing stat file ", "read failed");
    return {0, ""};
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The command name in parentheses may hold blanks; the numbered fields are counted after it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {0, ""};
  const auto rest = SplitWhite(std::string_view(text).substr(close + 1));
  // rest[0] is field 3 (state), so utime (14) and stime (15) are rest[11] and rest[12].
  auto field = [&](std::size_t n) -> double {
    long long v = 0;
    // As n is unsigned, n - 3 below the field count is the only index accepted; a missing,
    // unparsable or negative field counts as zero.
    if (n - 3 >= rest.size() || !ParseInt(rest[n - 3], v) || v < 0) return 0;
    return static_cast<double>(v);
  };
  return {field(14) + field(15), ""};
}

std::pair<int, bool> ProcessSampler::GetNewFps(int interval) {
  const CpuUsage usage = GetCPUUsage();
  // On a failed read the caller keeps its interval and learns from false that no step was taken.
  if (!usage.error.empty()) return {interval, false};
  return {Step(interval, usage.agent), true};
}

int ProcessAmd::Step(int interval, double x) const {
  static constexpr LoadSteps kSteps{20, 10, 35, " agent is consuming less than 20% cpu increasing fps", kMinInterval,
                                    kMaxInterval};
  return NextInterval(kSteps, interval, x);
}

int ProcessArm::Step(int interval, double x) const {
  static constexpr LoadSteps kSteps{10, 5, 14, " agent is consuming less than 10% cpu increasing fps", kMinInterval,
                                    kMaxInterval};
  return NextInterval(kSteps, interval, x);
}

std::expected<std::unique_ptr<Proc>, std::string> GetProcess(pid_t pid, bool isArm,
                                                             const std::filesystem::path& proc_root) {
  const auto check = proc_root / std::to_string(pid) / "stat";
  commonutils::files::InFile probe(check);
  // The process must be visible under the given root before a sampler is made; otherwise the open
  // error is returned.
  if (!probe) return std::unexpected(OpenError(check));
  std::unique_ptr<Proc> sampler;
  if (isArm) {
    logger::Println("process::GetProcess::", " fps monitor type arm");
    sampler = std::make_unique<ProcessArm>(pid, proc_root, getpid());
  } else {
    logger::Println("process::GetProcess::", " fps monitor type amd");
    sampler = std::make_unique<ProcessAmd>(pid, proc_root, getpid());
  }
  sampler->GetCPUUsage();
  return sampler;
}

}  // namespace rc::process
