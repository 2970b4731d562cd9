/*
 * Answers the page's JSON messages and announces this device with repeated UDP datagrams.
 * process_message parses a text and passes the one action it knows to process_request_init, which
 * pushes a JSON reply through platform::to_native; process_update_ssid pushes in the same way, but
 * no action leads to it. send_udp_broadcasts works on its caller's thread under one process-wide
 * flag, with a pause that set_broadcast_pause may change even during a burst.
 */
#include "net/message_handler.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <thread>

#include "foundation/quitting.h"
#include "foundation/time_random.h"
#include "net/datagram.h"
#include "net/udp.h"
#include "platform/platform.h"
#include "store/settings.h"

namespace quorlin {

std::string json_to_string(const Json& value) { return json::dump(value); }

namespace message_handler {

namespace {

const int kBroadcastRounds = 10;
std::atomic<std::int64_t> broadcast_pause_ms{2000};

// Set while a burst runs; constant-initialised, so safe from any thread at any time.
std::atomic_flag isrunning = ATOMIC_FLAG_INIT;

}  // namespace

void process_message(const std::string& message, const std::string&) {
  std::cout << milliseconds_since_epoch() << ": Processing: " << message << std::endl;
  const Json parsed = json::parse(message);
  const std::string& action = json::get_string(parsed, "action");
  try {
    if (action == "request_init") process_request_init(parsed);
  } catch (const std::exception& error) {
    // The page asks again; the caller's thread must go on.
    std::cout << "request_init not answered: " << error.what() << std::endl;
  }
}

void process_request_init(const Json&) {
  platform::to_native(json_to_string(Json{{"action", "response_init"},
                                          {"alias", settings::get_alias()},
                                          {"sys_info", platform::human_readable_sysinfo()},
                                          {"userid", settings::get_deviceid()}}));
}

void process_update_ssid(const Json&) {
  platform::to_native(json_to_string(Json{{"action", "update_ssid"}, {"ssid", platform::ssid()}}));
}

void send_udp_broadcasts() {
  // test_and_set returns the old value, so a second caller leaves before the guard below exists
  // and cannot clear the running burst's flag.
  if (isrunning.test_and_set()) return;
  // Cleared on every way out, so that a failed burst does not block all later ones.
  struct clear_when_done {
    ~clear_when_done() { isrunning.clear(); }
  } running;
  std::string datagram;
  try {
    datagram = datagram_utils::get_device_datagram();
  } catch (const std::exception& error) {
    std::cout << "udp broadcast burst failed: " << error.what() << std::endl;
    return;
  }
  // The pause follows the last round too, so ten rounds at 2000 ms hold the caller for at least 20
  // seconds; quitting is noticed only between rounds.
  for (int round = 0; round < kBroadcastRounds && !quitting(); ++round) {
    for (const std::string& address : platform::get_broadcast_addresses()) send_udp(address, datagram);
    std::this_thread::sleep_for(std::chrono::milliseconds(broadcast_pause_ms.load()));
  }
}

void set_broadcast_pause(std::chrono::milliseconds pause) { broadcast_pause_ms.store(pause.count()); }

}  // namespace message_handler
}  // namespace quorlin
