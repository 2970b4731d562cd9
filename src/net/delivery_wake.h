#pragma once
// The delivery of what this device owes its peers runs in the engine, a floor
// above; the network's components wake it through this hook, handed over at
// start-up, when a peer registers. (The download engine, a floor up, is handed the
// delivery's wake-up when the core makes it.)

#include "foundation/hook.h"

namespace quorlin {

// Asks the delivery for one pass to every connected peer; returns at once.
inline hook<void()> wake_delivery{"the delivery's wake-up"};

}  // namespace quorlin
