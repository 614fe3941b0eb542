#pragma once
// CPU-load sampler: measures the agent's own share of the machine's processor time between two
// samples and turns it into the next frame interval, with one step rule for x86 hosts and one
// for ARM hosts.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace rc::process {

struct CpuUsage {
  double machine = 0;  // busy percent of the whole machine
  double agent = 0;    // the agent's share of the whole machine, in percent
  std::string error;   // empty on success
};

class Proc {
 public:
  virtual ~Proc() = default;
  // Both percentages since the previous call.
  virtual CpuUsage GetCPUUsage() = 0;
  // (new interval in ms, true), or (interval, false) when sampling failed.
  virtual std::pair<int, bool> GetNewFps(int interval) = 0;
};

// Sampling shared by both host kinds; the step rule is the subclass's.
class ProcessSampler : public Proc {
 public:
  // `proc_root` is where "stat" and "<own pid>/stat" are read ("/proc" outside tests); `self`
  // is the process whose own time is measured.
  ProcessSampler(pid_t pid, std::filesystem::path proc_root, pid_t self);

  CpuUsage GetCPUUsage() override;
  std::pair<int, bool> GetNewFps(int interval) override;

  pid_t Pid() const { return pid_; }

  // Own processor time (user + system) in clock ticks. An unreadable file gives 0 and the error.
  std::pair<double, std::string> getProcessDetails() const;
  // Stores the new sample and returns the percentages measured from the previous one.
  CpuUsage totalCPUUsage(const long long (&counters)[8]);

 protected:
  virtual int Step(int interval, double agent_percent) const = 0;

 private:
  pid_t pid_;
  std::filesystem::path proc_root_;
  pid_t self_;
  double previousIdle_ = 0;
  double previousTotal_ = 0;
  double previousUtime_ = 0;
};

class ProcessAmd final : public ProcessSampler {
 public:
  using ProcessSampler::ProcessSampler;
  static constexpr int kMinInterval = 25;
  static constexpr int kMaxInterval = 75;

 protected:
  int Step(int interval, double agent_percent) const override;
};

class ProcessArm final : public ProcessSampler {
 public:
  using ProcessSampler::ProcessSampler;
  static constexpr int kMinInterval = 25;
  static constexpr int kMaxInterval = 150;

 protected:
  int Step(int interval, double agent_percent) const override;
};

// A primed sampler for `pid`: the first GetNewFps measures from this call.
std::expected<std::unique_ptr<Proc>, std::string> GetProcess(pid_t pid, bool isArm,
                                                             const std::filesystem::path& proc_root = "/proc");

}  // namespace rc::process
