#pragma once
// Native messages handled by their "action", and a burst of discovery datagrams.
// Nothing in the program calls the message_handler operations yet; the download
// engine writes its events with json_to_string.

#include <chrono>
#include <string>

#include "foundation/json.h"

namespace quorlin {

// The value's text in the form of every event and reply (keys in ascending order,
// ", " and ": " as separators).
std::string json_to_string(const Json& value);

namespace message_handler {

// Logs the message and handles it by its "action": "request_init" answers the page
// with "response_init"; every other action, and text that is no JSON object with
// an action, does nothing. The second text is not read.
void process_message(const std::string& message, const std::string& unused);

// Pushes {"action": "response_init", "alias", "sys_info", "userid"} to the page.
void process_request_init(const Json& message);

// Pushes {"action": "update_ssid", "ssid": the Wi-Fi network's name or ""} to the page.
void process_update_ssid(const Json& message);

// Sends this device's datagram to every broadcast address, ten rounds two seconds
// apart, on the calling thread. A call made while a burst runs returns at once;
// the burst ends early once the process is quitting.
void send_udp_broadcasts();

// The pause after each round of a burst, 2 seconds unless set; tests shorten it.
void set_broadcast_pause(std::chrono::milliseconds pause);

}  // namespace message_handler
}  // namespace quorlin
