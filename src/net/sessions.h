#pragma once
// The peers that can be reached now, each with the address at which it was last
// heard. Lives in memory only; the store keeps each device's last address across runs.
// Every operation may be called from any thread. The table's lock is a leaf lock: it
// is never held while the store, the page, a peer or another thread is called.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/device_descriptions.h"

namespace quorlin {
namespace sessions {

// Guards data_sessions (the store's device listings take it inside the store lock).
extern std::mutex mutex_sessions;
// Device id to its peer_address, one entry per live session.
extern std::unordered_map<std::string, std::string>& data_sessions;

// Records that the device was heard at address (a peer_address); callers have made
// sure that the device showed its certificate there (confirm_session). Any other
// device's session at that address ends. When that is new
// or another address than the one held, the device's update time is refreshed in the
// store, the page is told "peers_updated" and the unsent-chats delivery is woken.
// Always true.
bool register_session(const std::string& device_id, const std::string& address);

// Forgets the device's session and tells the page "peers_updated" (also when there
// was none).
void unregister_session(const std::string& device_id);

// The device's session address, or "" when it has no session.
std::string device_ip(const std::string& device_id);

// The device whose session is at address, or "" when none is: the caller at that
// address is that device, as far as the certificate it showed there tells.
std::string device_at(const std::string& address);

// Posts body (GET when empty) to endpoint ("/ping") of the device's API, within
// patient_request (a busy peer is not a lost one), at its
// session address or else at its last stored address, and returns the reply body;
// "" when the device has no usable address, did not show its pinned certificate
// there, or did not answer. A device without a pin (never confirmed, in this run or
// in its record) is identified by a ping first. An answer re-registers the device at the address used.
std::string request(const std::string& device_id, const std::string& endpoint, const std::string& body);

// Pings address with body (a ping_request) and returns the id that the device there
// answered with, when it showed the certificate pinned to that id (the first
// certificate seen for an id never met is pinned to it); "" otherwise, and for a
// reply without an id in due form. reply receives the ping's reply. Registers nothing.
// Gives up after a few seconds (check_request): it serves discovery, not delivery.
std::string identify(const std::string& address, const std::string& body, std::string& reply);

// True when the device can be taken to be at address: its session is there, or a
// ping there is answered by it with its pinned certificate now. on_confirmed, when
// given, runs once that is known and before the device is registered (it records
// what else was heard of the device). Whoever answers the ping in due form is
// registered at address. Blocks for as long as the ping (as identify).
bool confirm_session(const std::string& device_id, const std::string& address,
                     const std::function<void()>& on_confirmed = {});

// confirm_session later, for callers that must not wait: at most one pending per
// device and address (a later caller's on_confirmed goes with the pending check,
// the latest in place of one that waits with it, and runs at once when that check
// has just confirmed the device), and a few a minute from one address (the others are dropped),
// except for a device heard again at the address where it was last registered while
// no device holds that address. A few run at a time, each giving up soon on an
// address that does not connect; the others wait in a short line, one per address
// (the latest wins), where known devices, and addresses that reached us over a
// connection (connected: the caller did) or answered before, go first. on_confirmed
// records a device the store does not know only while the new records of its host
// (host_key) last this minute; else the device is recorded, as it described itself
// when confirmed, once its host may have more. What devices never recorded cost in
// memory is bounded host by host: beyond a few, the one met longest ago is forgotten.
void confirm_session_later(const std::string& device_id, const std::string& address,
                           std::function<void()> on_confirmed = {}, bool connected = false);

// What a datagram from address said of device_id (claimed). Costs nothing when the
// device holds its session at address and claimed is what the device last said of
// itself, or what its answer already proved false (but for recording once what the
// device said, where its session came through a path that recorded nothing). Otherwise the address is asked
// who it is, later and as confirm_session_later asks it (same budgets and line), even
// where the device holds its session; once the device answers there as itself,
// record runs with what it said of itself in that answer, never with claimed.
void heard_in_datagram(const std::string& device_id, const std::string& address, const device_description& claimed,
                       std::function<void(const device_description& told)> record);

// How many checks that confirm_session_later and heard_in_datagram took are waiting or running.
std::size_t running_checks();

// Where the device stands in the order in which devices were first registered in
// this run: the lower, the earlier; never_met for one never registered. It stays as
// the device moves and after its session ends, so that devices heard of later never
// come before it.
constexpr std::uint64_t never_met = std::numeric_limits<std::uint64_t>::max();
std::uint64_t met_order(const std::string& device_id);

// The addresses at which devices hold their sessions now, each with the met_order
// of the device there.
std::map<std::string, std::uint64_t> session_addresses();

// Ids of the devices with a session, this device's own id left out; no order.
std::vector<std::string> connected_devices();

// Whole seconds of a monotonic clock, by which the check budgets and the bounds on
// new records count their minutes. Tests step it to pass a minute without waiting;
// nullptr puts the real one back.
void set_clock_for_tests(std::int64_t (*clock)());

// Forgets the sessions, the addresses last held, what devices said of themselves and
// the check budgets, as a restart does. For tests, between checks: a check still
// running keeps its slot.
void reset_for_tests();

}  // namespace sessions
}  // namespace quorlin
