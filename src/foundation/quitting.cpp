#include "foundation/quitting.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quorlin {

namespace {

// A constant-initialised atomic: usable from static initialisers and never destroyed
// while a thread could still read it.
std::atomic<bool> _quitting{false};

// Wakes the pauses of the background loops at quit. Never destroyed: threads may
// still pause while the process ends.
std::mutex& pause_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::condition_variable& pause_condition() {
  static std::condition_variable* condition = new std::condition_variable;
  return *condition;
}

}  // namespace

bool quitting() { return _quitting.load(std::memory_order_acquire); }

void quit() {
  {
    // Set under the pauses' lock, so that no pause can test the flag, miss it and
    // then sleep through the notification.
    std::lock_guard<std::mutex> lock(pause_mutex());
    _quitting.store(true, std::memory_order_release);
  }
  pause_condition().notify_all();
}

bool pause_unless_quitting(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(pause_mutex());
  return !pause_condition().wait_for(lock, duration, [] { return quitting(); });
}

}  // namespace quorlin
