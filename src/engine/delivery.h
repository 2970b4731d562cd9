#pragma once
// Delivery of what this device owes its peers (unsent chats, upload offers and
// completion notices): the wake-up of the sender thread that delivers it.

#include "engine/lifecycle.h"
#include "foundation/blocking_queue.h"

namespace quorlin {

// Wake-up markers of the unsent-chats sender; each asks for one delivery pass.
extern BlockingQueue<bool, quitting>& queue_unsent_chats;

// Asks the unsent-chats sender for one delivery pass to every connected peer by
// queueing one wake-up marker. Returns at once; safe from any thread.
void trigger_send_unsent_chats();

}  // namespace quorlin
