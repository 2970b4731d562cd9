#pragma once
// Notifications raised on this device for every connected peer to show: the
// queue they travel through and the thread that takes them from it.

#include "engine/lifecycle.h"
#include "foundation/blocking_queue.h"
#include "foundation/json.h"

namespace quorlin {

// Notifications waiting for the dispatcher, in order of arrival.
extern BlockingQueue<Json, quitting>& queue_notifications;

// Queues the notification for the dispatcher. Returns at once; safe from any thread.
void dispatch_notification(Json notification);

// Thread function: takes the queued notifications one by one until the program quits.
void notifications_dispatcher();

}  // namespace quorlin
