#include "engine/notifications.h"

#include <iostream>
#include <utility>

namespace quorlin {

// Fed from any thread until the process ends, so never destroyed.
BlockingQueue<Json, quitting>& queue_notifications = *new BlockingQueue<Json, quitting>(192);

void dispatch_notification(Json notification) { queue_notifications.enqueue(std::move(notification)); }

void notifications_dispatcher() {
  while (!quitting()) {
    Json notification;
    queue_notifications.wait_dequeue(notification);
    if (quitting()) break;
    // Forwarding to the peers is not built yet: the entry is taken and dropped.
    std::cout << "notification not forwarded: no fan-out to peers yet" << std::endl;
  }
}

}  // namespace quorlin
