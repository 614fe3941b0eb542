#include "remotecontrol/idle_timeouts.hpp"

#include <poll.h>
#include <xcb/screensaver.h>
#include <xcb/xcbext.h>

#include <cmath>

#include "internal/commonutils/display/display_env.hpp"
#include "internal/logger/logger.hpp"
#include "remotecontrol/remotecontrolagent.hpp"
#include "remotecontrol/utils/utils.hpp"
#include "remotecontrol/screen/x_connection.hpp"
#include "remotecontrol/sys/queue/select.hpp"
#include "remotecontrol/sys/queue/ticker.hpp"

namespace rc::agent {

namespace {

constexpr const char* kAloneTag = "RemoteControlAgent::isAgentAlone::";
constexpr const char* kCloseTag = "RemoteControlAgent::closeIdleRoutine::";
constexpr const char* kIdleTag = "RemoteControlAgent::IdleSessionTimeOut::";

// One counting phase; false when the session ended during it.
bool CountPhase(AbsenceState& state, queue::Channel<queue::Clock::time_point>& ticks,
                const std::function<void()>& onTimeout, std::stop_token session) {
  bool asked = false;
  bool phase = true;
  queue::Select sel;
  sel.on(state.closeIdleComputer, [&](bool) { phase = false; });
  sel.on(ticks, [&](queue::Clock::time_point) {
    if (state.count.fetch_add(1) + 1 <= kAbsenceLimitTicks || asked) return;
    // Asked once per phase: the session end is under way, asking again only piles up work.
    asked = true;
    logger::Println(kAloneTag, std::string("agent alone in session for more than 3 minutes closing connection"));
    onTimeout();
  });
  while (phase) {
    if (sel.wait(session) != queue::SelectResult::Handled) return false;
  }
  return true;
}

// The reply to request `sequence`, or null when none came within `limit`, the request failed or
// `stop` was requested.
screen::XPtr<void> WaitReply(const screen::XConnection& x, unsigned int sequence, std::chrono::milliseconds limit,
                             std::stop_token stop) {
  xcb_connection_t* c = x.get();
  xcb_flush(c);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
      std::free(error);
      return screen::XPtr<void>(reply);
    }
    if (x.HasError() || stop.stop_requested()) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{x.fd(), POLLIN, 0};
    // Short slices, so that a stop is noticed while the server is slow to answer.
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
  }
}

// Learns whether the server has MIT-SCREEN-SAVER. XCB asks for an extension at its first request
// and waits for the answer without a limit; asked ahead here and waited for within `limit`.
bool ScreenSaverReady(const screen::XConnection& x, std::chrono::milliseconds limit, std::stop_token stop) {
  xcb_connection_t* c = x.get();
  xcb_prefetch_extension_data(c, &xcb_screensaver_id);
  // Replies come in the order of the requests: once this one is in, so is the extension's.
  if (!WaitReply(x, xcb_get_input_focus(c).sequence, limit, stop)) return false;
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_screensaver_id);
  return extension && extension->present;
}

// Milliseconds since the last user input, or none when the server did not answer in time.
std::optional<std::int64_t> QueryIdle(const screen::XConnection& x, xcb_window_t root,
                                      std::chrono::milliseconds limit, std::stop_token stop) {
  const auto info = WaitReply(x, xcb_screensaver_query_info(x.get(), root).sequence, limit, stop);
  if (!info) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<const xcb_screensaver_query_info_reply_t*>(info.get())->ms_since_user_input);
}

}  // namespace

std::optional<std::int64_t> IdleLimitMs(double minutes) {
  if (!std::isfinite(minutes) || minutes <= 0 || minutes > kMaxIdleMinutes) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(minutes * 60.0 * 1000.0));
}

IdleLimit::IdleLimit(std::int64_t baseMs, std::int64_t firstIdleMs) : base_(baseMs), limit_(baseMs) {
  if (firstIdleMs > kIdleAtStartMs) {
    limit_ = baseMs + firstIdleMs;
    idleAtStart_ = true;
  }
}

IdleLimit::Step IdleLimit::Poll(std::int64_t idleMs) {
  Step step;
  if (idleAtStart_ && idleMs < kActiveAgainMs) {
    limit_ = base_;
    idleAtStart_ = false;
    step.reset = true;
  }
  step.timedOut = idleMs >= limit_;
  return step;
}

void RunAbsenceCounter(AbsenceState state, const IdleTiming& timing, const std::function<void()>& onTimeout,
                       std::stop_token session) {
  logger::Println(kAloneTag, std::string("started"));
  for (;;) {
    if (!state.noViewers.recv(session)) {
      logger::Println(kAloneTag, std::string("context closed"));
      return;
    }
    logger::Println(kAloneTag, std::string("starting agent alone time counter"));
    std::optional<queue::Ticker> ticker;
    queue::Channel<queue::Clock::time_point>* ticks = timing.absenceTicks.get();
    if (!ticks) {
      ticker.emplace(timing.absenceTick);
      ticks = &ticker->ticks();
    }
    if (!CountPhase(state, *ticks, onTimeout, session)) {
      logger::Println(kAloneTag, std::string("context closed"));
      return;
    }
    logger::Println(kAloneTag, std::string("closing agent alone computer"));
  }
}

void CloseAbsencePhase(AbsenceState state) {
  state.running = false;
  if (state.noViewers.try_recv()) {
    logger::Println(kCloseTag, std::string(" freed idle time counter"));
    // The phase never began, so there is none to end: a close sent now would wait in its queue
    // and end the next phase at once.
    return;
  }
  logger::Println(kCloseTag, std::string(" no extra idle time counter present"));
  // A phase that has begun takes this close.
  for (int left = 5; left >= 1; --left) {
    if (state.closeIdleComputer.try_send(true)) {
      logger::Println(kCloseTag, std::string("closing closeIdleComputer loop"));
      return;
    }
    logger::Println(kCloseTag, std::string("unable to close closeIdleComputer retrying "), left);
  }
}

void RunIdleWatcher(const IdleWatchArgs& args, std::stop_token stop) {
  struct Closing {
    ~Closing() { logger::Println(kIdleTag, std::string(" closing idle session handler")); }
  } closing;
  if (args.minutes == 0) {
    logger::Println(kIdleTag, std::string(" idle time out is 0"));
    return;
  }
  const std::optional<std::int64_t> base = IdleLimitMs(args.minutes);
  if (!base) {
    logger::Println(kIdleTag, std::string(" idle time out is not usable "), args.minutes);
    return;
  }
  auto opened = screen::XConnection::Open(args.display, args.xauthority, args.timing.xConnectLimit, stop);
  if (!opened) {
    logger::Println(kIdleTag, std::string("error opening display"), opened.error());
    return;
  }
  const screen::XConnection& x = **opened;
  const xcb_screen_t* screen = screen::RootScreen(x);
  if (!screen) {
    logger::Println(kIdleTag, std::string("error getting screen"));
    return;
  }
  const xcb_window_t root = screen->root;
  if (!ScreenSaverReady(x, args.timing.xReplyLimit, stop)) return;
  const std::optional<std::int64_t> first = QueryIdle(x, root, args.timing.xReplyLimit, stop);
  if (!first) return;

  IdleLimit limit(*base, *first);
  if (limit.idleAtStart()) {
    logger::Println(kIdleTag, std::string(" session has been idle from the start"));
    if (args.nudge) args.nudge();
  }
  queue::Ticker ticker(args.timing.idlePoll);
  while (ticker.ticks().recv(stop)) {
    const std::optional<std::int64_t> idle = QueryIdle(x, root, args.timing.xReplyLimit, stop);
    if (!idle) {
      if (!stop.stop_requested()) logger::Println(kIdleTag, std::string("error getting info cookie"));
      return;
    }
    const IdleLimit::Step step = limit.Poll(*idle);
    if (step.reset) logger::Println(kIdleTag, std::string(" reseting idle time"));
    if (step.timedOut) {
      logger::Println(kIdleTag, std::string(" Idle session loop timed out ms: "), *idle);
      // The session end is asked once; this watcher has done its work.
      if (args.onTimeout) args.onTimeout(*idle);
      return;
    }
  }
  if (!x.HasError()) logger::Println(kIdleTag, std::string("closing connection as there are no errors"));
}

void IdleWatcherSlot::Start(IdleWatchArgs args, std::stop_token session) {
  if (args.onTimeout) {
    args.onTimeout = [gate = gate_, onTimeout = std::move(args.onTimeout)](std::int64_t idleMs) {
      std::lock_guard lock(gate->mu);
      if (gate->open) onTimeout(idleMs);
    };
  }
  std::lock_guard lock(mu_);
  RetireLocked();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  running_->fetch_add(1);
  current_ = Watcher{std::jthread([args = std::move(args), session, running = running_, ended](std::stop_token own) {
                       std::stop_source both;
                       std::stop_callback onOwn(own, [&both] { both.request_stop(); });
                       std::stop_callback onSession(session, [&both] { both.request_stop(); });
                       RunIdleWatcher(args, both.get_token());
                       running->fetch_sub(1);
                       ended->store(true);
                     }),
                     ended};
}

void IdleWatcherSlot::Stop() {
  std::lock_guard lock(mu_);
  RetireLocked();
}

void IdleWatcherSlot::RetireLocked() {
  if (current_) {
    current_->thread.request_stop();
    retired_.push_back(std::move(*current_));
    current_.reset();
  }
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->ended->load()) {
      it->thread.join();  // it has returned: the join is immediate
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

IdleWatcherSlot::~IdleWatcherSlot() {
  std::vector<Watcher> watchers;
  {
    std::lock_guard lock(mu_);
    RetireLocked();
    watchers.swap(retired_);
  }
  const auto end = std::chrono::steady_clock::now() + kWatcherEndLimit;
  for (Watcher& w : watchers) {
    while (!w.ended->load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (w.ended->load()) {
      w.thread.join();
    } else {
      logger::Println(kIdleTag, std::string(" idle session handler still running, left behind"));
      w.thread.detach();
    }
  }
  std::lock_guard lock(gate_->mu);
  gate_->open = false;
}

// The agent's side of the two watchdogs.

AbsenceState RemoteControlAgent::Absence() {
  return {noViewers_, closeIdleComputer_, idleTimeOut_, isAgentaloneComputerRunning_};
}

void RemoteControlAgent::isAgentAlone(std::stop_token session) {
  RunAbsenceCounter(Absence(), timing_.idle, [this] { closeAgent("", "customer", "SESSION_TIMEOUT"); }, session);
}

void RemoteControlAgent::closeIdleRoutine() { CloseAbsencePhase(Absence()); }

void RemoteControlAgent::StartIdleWatcher(std::stop_token session) {
  IdleWatchArgs args;
  const commonutils::display::DisplayEnv display = commonutils::display::ProcessDisplayEnv().Get();
  args.display = display.display;
  args.xauthority = display.xauthority;
  {
    std::lock_guard lock(mu_);
    args.minutes = sessionSettings_.IdleTimeOutDuration;
  }
  args.timing = timing_.idle;
  if (timing_.idle.idleNudge) {
    args.nudge = timing_.idle.idleNudge;
  } else {
    args.nudge = [display] { utils::InvokeMouse(Paths().displayProbe, display.display, display.xauthority); };
  }
  // The session end runs on a task of its own: it may wait for the run loop, which may itself be
  // starting the next watcher and so waiting for this one to end.
  args.onTimeout = [this](std::int64_t) {
    tasks_.Spawn([this] {
      WriteString(encoder_.IdleTimeoutConfirmation());
      closeAgent("", "customer", "SESSION_TIMEOUT");
    });
  };
  idleWatcher_.Start(std::move(args), session);
}

}  // namespace rc::agent
