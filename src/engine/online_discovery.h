#pragma once
// The third discovery thread: asks the online discovery service which devices
// share this device's network.

namespace quorlin {

// Thread function; runs until the program quits.
void find_devices_online();

}  // namespace quorlin
