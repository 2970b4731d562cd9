#pragma once
// The thread that hands the stored usage events to the online service.

namespace quorlin {

// Thread function; runs until the program quits.
void send_unsent_events();

}  // namespace quorlin
