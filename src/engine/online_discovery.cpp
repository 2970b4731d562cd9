/*
 * Asks the online service for devices on the same network and checks each listed one by pinging it
 * directly. The thread function paces the passes; a pass posts this device's description, then
 * works through the reply one device and one address at a time. The service's word alone stores
 * nothing: a device is recorded only after an address has identified itself with the listed id.
 */
#include "engine/online_discovery.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>

#include "engine/discovery.h"
#include "engine/lifecycle.h"
#include "engine/online_service.h"
#include "foundation/text.h"
#include "net/certificate_pins.h"
#include "net/http_client.h"
#include "net/peer_address.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/settings.h"

namespace quorlin {

Json discovery_request() {
  Json local_ips = Json::array();
  for (const std::string& ip : platform::get_local_ips()) local_ips.push_back(ip);
  return Json{{"bssid", platform::bssid()},
              {"device_alias", settings::get_alias()},
              {"device_id", settings::get_deviceid()},
              {"local_ips", local_ips},
              {"ssid", platform::ssid()},
              {"sys_info", platform::human_readable_sysinfo()}};
}

bool address_less(const std::string& a, const std::string& b) {
  const bool a_dotted = a.find('.') != std::string::npos;
  const bool b_dotted = b.find('.') != std::string::npos;
  if (a_dotted != b_dotted) return a_dotted;
  return a < b;
}

std::vector<std::string> addresses_to_ping(const std::string& local_ips) {
  std::vector<std::string> pieces = string_utils::split(local_ips, "|");
  // Sorted as the service wrote them, before peer_address changes their form; the result keeps
  // this order, and an address listed twice is pinged twice.
  std::sort(pieces.begin(), pieces.end(), address_less);
  std::vector<std::string> addresses;
  for (const std::string& piece : pieces) {
    const std::string address = peer_address(piece);
    if (is_peer_address(address)) {
      addresses.push_back(address);
    } else {
      std::cout << "listed address skipped, not an IP address: " << piece << std::endl;
    }
  }
  return addresses;
}

void take_network_device(const Json& network_device) {
  const std::string& device_id = json::get_string(network_device, "device_id");
  // The service lists the asking device too; and only a device id in due form can
  // ever match a ping reply.
  if (!settings::is_peer_device_id(device_id)) return;
  const std::string& sys_info = json::get_string(network_device, "sys_info");
  const std::string& alias = json::get_string(network_device, "device_alias");
  const std::string body = json::dump(Json{{"device_id", settings::get_deviceid()}});
  for (const std::string& address : addresses_to_ping(json::get_string(network_device, "local_ips"))) {
    std::string reply;
    const std::string remote_id = sessions::identify(address, body, reply);
    std::cout << "online discovery ping response for " << address << " is " << reply << std::endl;
    // The id that identify returns decides, not the reply's text, which is only logged here. An
    // address that now belongs to another device is thus passed over and the next one tried.
    if (remote_id != device_id) continue;
    sessions::take_answer(device_id, address, [device_id, sys_info, alias, address] {
      database::create_device(device_id, sys_info, alias, address, pinned_certificate(device_id));
    });
    // The first match ends the search, so the device's remaining addresses are not pinged.
    return;
  }
}

void find_devices_online_pass() {
  const std::string reply = online_service_request("/discovery", json::dump(discovery_request()));
  const Json answer = json::parse(reply);
  const Json& devices = json::member(answer, "network_devices");
  // A reply without the list ends the pass quietly, whereas an exception goes up to the thread
  // function, which logs it and keeps its loop running.
  if (!devices.is_array()) {
    std::cout << "online discovery: no device list from the service" << std::endl;
    return;
  }
  std::cout << "online discovery: the service lists " << devices.size() << " devices" << std::endl;
  for (const Json& device : devices) take_network_device(device);
}

void find_devices_online() {
  // Zero lies far more than an hour back, so the first pass is due at once even if the trigger is
  // not raised.
  std::uint64_t last_pass = 0;
  while (wait_for_pass(trigger_find_devices_online, last_pass)) {
    // Without a service the trigger is still taken, so that raises do not pile up.
    if (online_service_url().empty()) continue;
    try {
      find_devices_online_pass();
    } catch (const std::exception& error) {
      // The next trigger or the next hour tries again.
      std::cout << "online discovery pass failed: " << error.what() << std::endl;
    }
  }
}

}  // namespace quorlin
