#pragma once
// SIGTERM and SIGINT taken by a thread of their own, so that a program stops as
// ordinary code rather than inside a signal handler.

#include <functional>

namespace quorlin {

// Blocks both signals and starts a thread that waits for the first of them and
// then runs on_stop once. Call before any other thread starts: every thread
// inherits the blocked set and leaves the signals to that one.
void take_stop_signals(std::function<void()> on_stop);

}  // namespace quorlin
