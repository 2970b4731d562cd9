#include "engine/usage_events.h"

#include <chrono>

#include "engine/lifecycle.h"

namespace quorlin {

// No posting to the service is built yet: the events stay in the store, and the
// thread waits for the program to quit.
void send_unsent_events() {
  while (!quitting()) pause_unless_quitting(std::chrono::seconds(10));
}

}  // namespace quorlin
