#include "remotecontrol/signal_watcher.hpp"

#include <signal.h>

#include <ctime>

#include "internal/logger/logger.hpp"

namespace rc::agent {

SignalWatcher::SignalWatcher(std::shared_ptr<queue::Channel<bool>> exitQueue)
    : thread_([exitQueue](std::stop_token st) {
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        logger::Println("main::", std::string("  signal handler started"));
        // Short waits keep the watcher stoppable.
        const timespec slice{0, 200 * 1000 * 1000};
        while (!st.stop_requested()) {
          if (sigtimedwait(&hup, nullptr, &slice) == SIGHUP) {
            logger::Println("main::", std::string("  caught sighup closing appication"), std::string("hangup"));
            exitQueue->try_send(true);
          }
        }
      }) {}

SignalWatcher::~SignalWatcher() = default;

}  // namespace rc::agent
