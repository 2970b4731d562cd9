#pragma once
// The process-wide quitting flag and the pause that ends early on it. Every
// subsystem reads it, so it lives at the bottom of the house.

#include <chrono>

namespace quorlin {

// True from the call of quit() on; never cleared. Acquire order.
bool quitting();
// Sets the quitting flag (release order) and cuts short every pause_unless_quitting.
// Joins nothing; queue waits are not woken by it.
void quit();

// Sleeps for the given time, or less when the program starts quitting meanwhile, so
// that a loop that sleeps between rounds still ends soon after quit(). True when
// the whole time passed without quitting.
bool pause_unless_quitting(std::chrono::milliseconds duration);

}  // namespace quorlin
