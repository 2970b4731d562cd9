#include "engine/discovery.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>

#include "engine/lifecycle.h"
#include "foundation/json.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_label.h"
#include "foundation/time_random.h"
#include "net/certificate_pins.h"
#include "net/datagram.h"
#include "net/http_client.h"
#include "net/peer_address.h"
#include "net/sessions.h"
#include "net/udp.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/settings.h"

namespace quorlin {

namespace {

constexpr std::uint64_t hourly_ms = 3600000;
constexpr auto idle_pause = std::chrono::seconds(5);
constexpr auto burst_pause = std::chrono::seconds(2);
constexpr int burst_rounds = 10;
constexpr std::size_t ping_workers = 5;
// Where a device that shares its own connection as a hotspot is usually found.
const char* const hotspot_host_address = "192.168.137.1";

}  // namespace

bool wait_for_pass(std::atomic<bool>& trigger, std::uint64_t& last_pass) {
  while (!quitting()) {
    const std::uint64_t now = milliseconds_since_epoch();
    if (now - last_pass > hourly_ms) trigger.store(true);
    if (trigger.exchange(false)) {
      last_pass = now;
      return true;
    }
    pause_unless_quitting(idle_pause);
  }
  return false;
}

void find_devices_offline_via_udp_broadcast() {
  std::uint64_t last_pass = 0;
  while (wait_for_pass(trigger_find_devices_offline_via_udp_broadcasts, last_pass)) {
    std::cout << "udp broadcast pass" << std::endl;
    std::string datagram;
    try {
      datagram = datagram_utils::get_device_datagram();
    } catch (const std::exception& error) {
      // The alias could not be read now; the next trigger or the next hour tries again.
      std::cout << "udp broadcast pass failed: " << error.what() << std::endl;
      continue;
    }
    for (int round = 0; round < burst_rounds; ++round) {
      if (quitting()) break;
      // Read anew each round: an interface that comes up during the burst gets the rest.
      for (const std::string& address : platform::get_broadcast_addresses()) {
        std::cout << "broadcasting to " << address << std::endl;
        send_udp(address, datagram);
      }
      pause_unless_quitting(burst_pause);
    }
  }
  std::cout << "thread udp broadcast stopped" << std::endl;
}

void announce_new_alias() { trigger_find_devices_offline_via_udp_broadcasts.store(true); }

std::vector<std::string> old_ips_to_ping() {
  std::vector<std::string> addresses;
  for (const std::string& address : database::get_old_ips()) {
    // Stored addresses came from outside; only the address form may go into a URL.
    if (is_peer_address(address)) {
      addresses.push_back(address);
    } else {
      std::cout << "old address skipped, not a peer address: " << address << std::endl;
    }
  }
  addresses.push_back(hotspot_host_address);
  return addresses;
}

void take_ping_reply(const std::string& address, const std::string& remote_id, const std::string& reply) {
  const Json answer = json::parse(reply);
  // Our own id means we reached ourselves; any other form is no device.
  if (!settings::is_peer_device_id(remote_id)) return;
  const Json& alias = json::member(answer, "alias");
  const Json& sys_info = json::member(answer, "sys_info");
  std::function<void()> record;
  if (alias.is_string() && sys_info.is_string()) {
    record = [remote_id, address, alias = json::string_value(alias), sys_info = json::string_value(sys_info)] {
      database::create_device(remote_id, sys_info, alias, address, pinned_certificate(remote_id));
    };
  }
  sessions::take_answer(remote_id, address, std::move(record));
}

void ping_old_ip(const std::string& address, const std::string& body) {
  std::string reply;
  // Only an id whose pinned certificate the address showed counts.
  const std::string remote_id = sessions::identify(address, body, reply);
  std::cout << thread_label() << " ping response for  " << address << " is " << reply << std::endl;
  try {
    take_ping_reply(address, remote_id, reply);
  } catch (const std::exception& error) {
    // Nobody waits for the task: say here that the device was not taken up.
    std::cout << "ping reply from " << address << " not recorded: " << error.what() << std::endl;
  }
}

void find_devices_offline_via_old_ips() {
  // Lives as long as this thread; its destructor runs the pings still queued, each
  // of which ends within one poll once the program quits.
  ThreadPool pool(ping_workers);
  std::uint64_t last_pass = 0;
  while (wait_for_pass(trigger_find_devices_offline_via_old_ips, last_pass)) {
    try {
      const std::string body = json::dump(Json{{"alias", settings::get_alias()},
                                               {"device_id", settings::get_deviceid()},
                                               {"sys_info", platform::human_readable_sysinfo()}});
      for (const std::string& address : old_ips_to_ping()) {
        if (quitting()) break;
        pool.enqueue(ping_old_ip, address, body);
      }
    } catch (const std::exception& error) {
      // The next trigger or the next hour tries again.
      std::cout << "old address pass failed: " << error.what() << std::endl;
    }
  }
  std::cout << "thread old ips stopped" << std::endl;
}

}  // namespace quorlin
