/*
 * Turns the first SIGTERM or SIGINT into an ordinary call of on_stop, made on a detached thread
 * that owns its copies of the signal set and callback.
 */
#include "foundation/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace quorlin {

void take_stop_signals(std::function<void()> on_stop) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocking comes before the thread starts, so the thread inherits the mask and a signal arriving
  // early stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals, on_stop = std::move(on_stop)] {
    int taken = 0;
    sigwait(&stop_signals, &taken);
    on_stop();
  }).detach();
}

}  // namespace quorlin
