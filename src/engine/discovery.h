#pragma once
// Two of the core's discovery threads: one announces this device by UDP broadcast
// on every network it is on, the other pings the addresses where peers were last
// seen. Each runs a pass when its trigger is raised or an hour after its last pass.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quorlin {

// The pace of every discovery thread: waits, five seconds at a time, until the
// trigger is raised or an hour has passed since last_pass; then takes the trigger
// and moves last_pass on. False when the program quits first.
bool wait_for_pass(std::atomic<bool>& trigger, std::uint64_t& last_pass);

// Thread function: per pass, ten rounds two seconds apart of this device's datagram
// to every broadcast address. Runs until the program quits.
void find_devices_offline_via_udp_broadcast();

// Has the broadcast thread run one more pass, its datagram made afresh, so that the
// peers on the network hear a new alias within seconds, not at the next hourly pass
// (a pass under way ends first; the new one follows at once).
void announce_new_alias();

// Thread function: per pass, pings every address of old_ips_to_ping through a pool
// of five workers. Runs until the program quits, then lets the pool finish.
void find_devices_offline_via_old_ips();

// The addresses one old-address pass pings: the stored last addresses of known
// devices (at most 10, most recently updated first) that are in peer_address form,
// then "192.168.137.1", always.
std::vector<std::string> old_ips_to_ping();

// One ping of an old address: posts body (a ping_request) to the address's "/ping"
// (sessions::identify) and hands the reply to take_ping_reply.
void ping_old_ip(const std::string& address, const std::string& body);

// Takes a ping reply from address whose sender showed the certificate pinned to
// remote_id (what sessions::identify returned), when remote_id is another device's
// id in due form: stores the device (when the reply also carries "alias" and
// "sys_info" texts) within the bounds of the address's host on new records, and
// registers its session at address (sessions::take_answer).
void take_ping_reply(const std::string& address, const std::string& remote_id, const std::string& reply);

}  // namespace quorlin
