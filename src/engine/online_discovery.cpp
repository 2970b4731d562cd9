#include "engine/online_discovery.h"

#include <chrono>

#include "engine/lifecycle.h"

namespace quorlin {

// No query to the service is built yet: the thread only takes its trigger, so that
// the monitor's raises do not pile up, and waits for the program to quit.
void find_devices_online() {
  while (!quitting()) {
    trigger_find_devices_online.store(false);
    pause_unless_quitting(std::chrono::seconds(5));
  }
}

}  // namespace quorlin
