#include "engine/lifecycle.h"

#include <atomic>

namespace quorlin {

namespace {
// A constant-initialised atomic: usable from static initialisers and never destroyed
// while a thread could still read it.
std::atomic<bool> _quitting{false};
}  // namespace

bool quitting() { return _quitting.load(std::memory_order_acquire); }

void quit() { _quitting.store(true, std::memory_order_release); }

}  // namespace quorlin
