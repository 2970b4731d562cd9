#pragma once
// Notifications raised on this device for every connected peer to show: the
// queue they travel through and the thread that takes them from it.

#include "foundation/blocking_queue.h"
#include "foundation/json.h"
#include "foundation/quitting.h"

namespace quorlin {

// Notifications waiting for the dispatcher, in order of arrival.
extern BlockingQueue<Json, quitting>& queue_notifications;

// Queues the notification for the dispatcher. Returns at once; safe from any thread.
void dispatch_notification(Json notification);

// Thread function: takes the queued notifications one by one, in order, and hands
// each to mirror_to_connected_devices, until the program quits.
void notifications_dispatcher();

// Posts the notification's text to "/mirror_notification" of every device that has
// a session now, one after the other, each waited for; replies are not looked at and
// a device that does not answer misses it.
void mirror_to_connected_devices(const Json& notification);

}  // namespace quorlin
