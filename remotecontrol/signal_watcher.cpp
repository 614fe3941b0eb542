/*
 * Turns SIGHUP, SIGTERM and SIGINT into a message on an exit queue instead of their default
 * action. BlockEndingSignals blocks the three in the calling thread, and threads created
 * afterwards inherit that mask, so the signals stay pending for the watcher thread. That thread
 * takes them with sigtimedwait, logs which one was caught and sends true on the queue.
 */
#include "remotecontrol/signal_watcher.hpp"

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <string>

#include "internal/logger/logger.hpp"

namespace rc::agent {

namespace {

// Each ending signal with what the log says of it.
struct EndingSignal {
  int number;
  const char* caught;
  const char* name;
};
constexpr EndingSignal kEndingSignals[] = {
    {SIGHUP, "  caught sighup closing appication", "hangup"},
    {SIGTERM, "  caught sigterm closing appication", "terminated"},
    {SIGINT, "  caught sigint closing appication", "interrupt"},
};

sigset_t EndingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& s : kEndingSignals) sigaddset(&set, s.number);
  return set;
}

}  // namespace

void BlockEndingSignals() {
  const sigset_t set = EndingSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::shared_ptr<queue::Channel<bool>> exitQueue)
    : thread_([exitQueue](std::stop_token st) {
        const sigset_t set = EndingSignalSet();
        logger::Println("main::", std::string("  signal handler started"));
        // Short waits keep the watcher stoppable.
        const timespec slice{0, 200 * 1000 * 1000};
        while (!st.stop_requested()) {
          const int taken = sigtimedwait(&set, nullptr, &slice);
          for (const auto& s : kEndingSignals) {
            if (s.number != taken) continue;
            logger::Println("main::", std::string(s.caught), std::string(s.name));
            exitQueue->try_send(true);
          }
        }
      }) {}

SignalWatcher::~SignalWatcher() = default;

}  // namespace rc::agent
