#pragma once
// The third discovery thread: tells the online service which network this device
// is on and pings the devices the service lists on the same network, until one of
// each device's addresses answers with that device's id.

#include <string>
#include <vector>

#include "foundation/json.h"

namespace quorlin {

// Thread function: one pass when its trigger is raised or an hour after the last
// pass, while an online service is set; runs until the program quits.
void find_devices_online();

// One pass: posts the discovery_request to the service and tries every device of
// the reply's "network_devices" in turn. Blocks while the requests run.
void find_devices_online_pass();

// The discovery_request: "bssid", "device_alias", "device_id", "local_ips" (an
// array), "ssid" and "sys_info" of this device.
Json discovery_request();

// One device the service listed: pings its addresses in turn and, at the first that
// answers with the listed id, stores the device with the listed description and
// alias, within the bounds of that address's host on new records, and registers its
// session there (sessions::take_answer). Entries of this device itself, or whose
// id is no device id, are skipped.
void take_network_device(const Json& network_device);

// The order in which a device's addresses are tried: those with a "." (IPv4) before
// those without, each group in byte-wise text order.
bool address_less(const std::string& a, const std::string& b);

// The "|"-joined addresses of a listed device as they are pinged: in address order,
// each turned into a peer_address; pieces that then are no IP address are left out,
// since they would go into a URL.
std::vector<std::string> addresses_to_ping(const std::string& local_ips);

}  // namespace quorlin
