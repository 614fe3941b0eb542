#pragma once
// The two watchdogs that end a session nobody uses: the viewer-absence counter (no viewer for
// more than 180 s) and the user-idle watcher (no local keyboard or mouse input for the session's
// idle time-out, read from the X server's MIT-SCREEN-SAVER idle time).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "remotecontrol/screen/x_connection.hpp"
#include "remotecontrol/sys/queue/channel.hpp"

namespace rc::agent {

// Seconds without a viewer after which the session ends (it ends at the next tick above this).
inline constexpr int kAbsenceLimitTicks = 180;
// A desktop idle for longer than this when the watcher starts is nudged and given extra time.
inline constexpr std::int64_t kIdleAtStartMs = 3000;
// The extra time ends once the user has been active within this many milliseconds.
inline constexpr std::int64_t kActiveAgainMs = 5000;
// Idle time-outs above this many minutes (ten years) are taken as none.
inline constexpr double kMaxIdleMinutes = 10.0 * 366 * 24 * 60;

struct IdleTiming {
  std::chrono::milliseconds absenceTick{std::chrono::seconds(1)};
  std::chrono::milliseconds idlePoll{std::chrono::seconds(1)};
  // How long one idle query waits for the X server's reply.
  std::chrono::milliseconds xReplyLimit{std::chrono::seconds(5)};
  // How long the watcher's connect waits for the X server.
  std::chrono::milliseconds xConnectLimit{screen::kXConnectLimit};
  // When set, the absence counter takes its ticks from here instead of its own clock.
  std::shared_ptr<queue::Channel<queue::Clock::time_point>> absenceTicks;
  // When set, the agent's watcher nudges a desktop idle at the start through this instead of the
  // display probe.
  std::function<void()> idleNudge;
};

// The idle limit in milliseconds for a time-out of `minutes`, truncated toward zero; none for 0,
// a negative, non-finite or absurdly large value.
std::optional<std::int64_t> IdleLimitMs(double minutes);

// The limit of one watcher: the base limit, plus the idle time found at start when the desktop
// was already idle then, until the user is active again.
class IdleLimit {
 public:
  IdleLimit(std::int64_t baseMs, std::int64_t firstIdleMs);
  bool idleAtStart() const { return idleAtStart_; }
  std::int64_t limit() const { return limit_; }

  struct Step {
    bool reset = false;     // the start allowance ended at this poll
    bool timedOut = false;  // the idle time reached the limit
  };
  Step Poll(std::int64_t idleMs);

 private:
  std::int64_t base_;
  std::int64_t limit_;
  bool idleAtStart_ = false;
};

// The queues and values the absence counter shares with the roster and the connection loop.
struct AbsenceState {
  queue::Channel<bool>& noViewers;          // a value starts a counting phase
  queue::Channel<bool>& closeIdleComputer;  // a value ends one
  std::atomic<int>& count;                  // seconds counted, kept across phases
  std::atomic<bool>& running;               // a phase is believed to run
};

// The counter's task: waits for a phase, counts ticks, and calls `onTimeout` once per phase when
// the count passes the limit. Returns when `session` ends.
void RunAbsenceCounter(AbsenceState state, const IdleTiming& timing, const std::function<void()>& onTimeout,
                       std::stop_token session);
// Ends a counting phase, or takes back the start of one that has not begun yet; then nothing is
// left queued to end a later phase.
void CloseAbsencePhase(AbsenceState state);

struct IdleWatchArgs {
  std::string display;
  std::string xauthority;
  double minutes = 0;
  IdleTiming timing;
  // Runs the pointer nudge for a desktop that was idle at the start. It may run after the slot
  // that started the watcher has gone, so it must not refer to the slot's owner.
  std::function<void()> nudge;
  // Called once, when the idle time reaches the limit; the watcher then ends. A slot calls it only
  // while the slot exists.
  std::function<void(std::int64_t idleMs)> onTimeout;
};

// The user-idle watcher's task: polls the X server's idle time until `stop`, a failed query or
// the time-out.
void RunIdleWatcher(const IdleWatchArgs& args, std::stop_token stop);

// How long a slot that goes away waits for its watchers to end. Stopped, they end promptly; one
// that does not is left behind rather than waited for.
inline constexpr std::chrono::milliseconds kWatcherEndLimit = std::chrono::seconds(2);

// Holds at most one running user-idle watcher. Starting one asks the one before to stop; neither
// a start nor a stop waits for a watcher, since the X server it talks to may not answer.
class IdleWatcherSlot {
 public:
  IdleWatcherSlot() = default;
  ~IdleWatcherSlot();
  IdleWatcherSlot(const IdleWatcherSlot&) = delete;
  IdleWatcherSlot& operator=(const IdleWatcherSlot&) = delete;

  void Start(IdleWatchArgs args, std::stop_token session);
  void Stop();
  // Watchers started and not yet ended, also those asked to stop that are still ending.
  int Running() const { return running_->load(); }

 private:
  struct Watcher {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // The owner's time-out call passes here; closed when the slot goes.
  struct Gate {
    std::mutex mu;
    bool open = true;
  };
  // Asks the current watcher to stop and joins the watchers that have ended. Under mu_.
  void RetireLocked();

  std::mutex mu_;
  std::optional<Watcher> current_;  // guarded by mu_
  std::vector<Watcher> retired_;    // guarded by mu_: asked to stop, maybe still ending
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace rc::agent
