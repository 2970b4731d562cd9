#pragma once
// Delivery of what this device owes its peers: unsent text chats, offers of
// uploads and notices of completed downloads. One thread, woken by markers on a
// queue, runs delivery passes over every connected peer; whatever a peer does not
// accept stays in the store for a later pass.

#include <cstddef>
#include <functional>
#include <string>

#include "foundation/blocking_queue.h"
#include "foundation/quitting.h"

namespace quorlin {

// Wake-up markers of the unsent-chats sender; each asks for one delivery pass: true
// over everything owed to every connected peer, false over only what peers were too
// busy for (send_busy_deliveries).
extern BlockingQueue<bool, quitting>& queue_unsent_chats;

// Asks the unsent-chats sender for one delivery pass to every connected peer by
// queueing one wake-up marker. Returns at once; safe from any thread.
void trigger_send_unsent_chats();

// Thread function: waits for a marker and runs one delivery pass over the connected
// peers, until the program quits. The markers queued by the time a pass begins are
// all served by that pass, so a storm of wake-ups costs one pass, not one each.
void send_unsent_chats();

// Asks for a delivery pass when a peer refused a notice of received files since the
// last call (it had no room for it then); true when it did. The monitor calls it
// every few seconds at first, so that the files are told again soon.
bool retry_refused_deliveries();

// Asks for a pass over what peers were too busy for (send_busy_deliveries) when a
// peer answered a chat or an offer with "busy" since the last call; true when it
// did. The monitor calls it every few seconds: notices refused meanwhile are not
// sent again by it, and keep the pace of retry_refused_deliveries.
bool retry_busy_deliveries();

// Takes every marker queued now, without waiting; how many. When whole is given, it
// is set when any of them asked for a pass over everything. Only the queue's
// consumer calls it.
std::size_t take_queued_wake_ups(bool* whole = nullptr);

// One request to a peer's API: device id, endpoint ("/create_chat") and body in,
// the reply out, "" when the peer did not answer.
using peer_request =
    std::function<std::string(const std::string& device_id, const std::string& endpoint, const std::string& body)>;

// One delivery pass for the device, through the session table's requests (or the
// given request): its unsent text chats, then the offers of its uploads, then the
// notices of the files received from it, each phase in batches while anything of
// the last batch was accepted. Store failures reach the caller as exceptions.
// The pass also sends again what the device was too busy for.
void send_unsent_chats_to_device(const std::string& device_id);
void send_unsent_chats_to_device(const std::string& device_id, const peer_request& request);

// Sends again, to each peer that answered "busy" since it was last sent to, only
// what it was too busy for: its unsent text chats, or the offers of its uploads, or
// both; never the notices of received files.
void send_busy_deliveries(const peer_request& request);

// The pass that wake-ups ask for: whole, send_unsent_chats_to_device for each
// connected peer; otherwise send_busy_deliveries.
void run_delivery_pass(bool whole, const peer_request& request);

// Pings the device. An answer from a device in due form registers that device at
// the pinged device's session address; no such answer drops the pinged device's
// session and tells the page "Disconnected".
void ping_device(const std::string& device_id);
void ping_device(const std::string& device_id, const peer_request& request);

}  // namespace quorlin
