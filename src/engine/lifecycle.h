#pragma once
// Process-wide lifecycle state shared by every background thread.

namespace quorlin {

// True from the call of quit() on; never cleared. Acquire order.
bool quitting();
// Sets the quitting flag (release order). Wakes nobody, joins nothing.
void quit();

}  // namespace quorlin
