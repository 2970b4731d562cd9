/*
 * Passes notifications from whichever thread raises them to the connected peers through one queue,
 * so that the raising thread does not wait for the network. A single dispatcher thread posts each
 * one to the peers in turn, which keeps their order but lets a slow peer hold up those behind it.
 */
#include "engine/notifications.h"

#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "net/sessions.h"

namespace quorlin {

// Fed from any thread until the process ends, so never destroyed.
BlockingQueue<Json, quitting>& queue_notifications = *new BlockingQueue<Json, quitting>(192);

void dispatch_notification(Json notification) { queue_notifications.enqueue(std::move(notification)); }

void mirror_to_connected_devices(const Json& notification) {
  const std::string body = json::dump(notification);
  std::vector<std::string> devices;
  try {
    devices = sessions::connected_devices();
  } catch (const std::exception& error) {
    std::cout << "notification not forwarded: " << error.what() << std::endl;
    return;
  }
  for (const std::string& device_id : devices) {
    // Best effort: a device that does not take it misses it.
    try {
      sessions::request(device_id, "/mirror_notification", body);
    } catch (const std::exception& error) {
      std::cout << "notification not forwarded to " << device_id << ": " << error.what() << std::endl;
    }
  }
}

void notifications_dispatcher() {
  while (!quitting()) {
    Json notification;
    queue_notifications.wait_dequeue(notification);
    // stop_core sets the quitting flag before it queues its empty item, so the woken thread ends
    // here without posting it. Notifications still queued at that point are dropped too.
    if (quitting()) break;
    mirror_to_connected_devices(notification);
  }
}

}  // namespace quorlin
