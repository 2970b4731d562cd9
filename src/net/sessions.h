#pragma once
// The peers that can be reached now, each with the address at which it was last
// heard. Lives in memory only; the store keeps each device's last address across runs.
// Every operation may be called from any thread. The table's locks are leaf locks:
// none is held while the store, the page, a peer or another thread is called.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/certificate_pins.h"
#include "net/check_queue.h"
#include "net/device_descriptions.h"
#include "net/http_client.h"
#include "net/ping_back.h"
#include "net/record_bounds.h"
#include "store/devices.h"

namespace quorlin {

// The peers this device knows in this run: the sessions, the order in which devices
// were met and where each was last, the certificates pinned to their ids, what they
// said of themselves, the line of checks of devices heard at new addresses with its
// slots, the bounds on new records host by host, and the pings back to callers.
// Every piece is a member: the core makes one when it starts and hands it to the
// network (sessions::use_session_table); a test makes its own, as many as it likes.
// Made only by std::make_shared: its checks run on threads that hold it.
class session_table : public std::enable_shared_from_this<session_table> {
 public:
  // What the store is asked of devices.
  struct device_store {
    std::function<void(const std::string& device_id, const std::string& sys_info, const std::string& alias,
                       const std::string& address, const std::string& certificate)>
        create_device;
    std::function<void(const std::string& device_id)> refresh_device;
    std::function<database::acquaintance(const std::string& device_id, const std::string& address)> acquaintance_of;
    std::function<std::string(const std::string& device_id)> last_address;
    certificate_pins::kept_pins certificates;
  };
  // Every member but the clock must be given.
  struct options {
    device_store store;
    // This device's own id: it is no peer.
    std::function<std::string()> own_device_id;
    // Tells the page an event (a JSON text).
    std::function<void(const std::string& event)> tell_page;
    // Asks the delivery for a pass to every connected peer.
    std::function<void()> wake_delivery;
    // Asks the download engine for a turn.
    std::function<void()> wake_downloads;
    // Whole seconds of a monotonic clock, by which the check budgets and the bounds
    // on new records count their minutes; the real one when null.
    std::int64_t (*clock)() = nullptr;
  };
  // What the program hands its table: the store, the settings' own id, the page, and
  // the delivery's and the download engine's wake-up hooks.
  static options program_options();

  explicit session_table(options given);
  session_table(const session_table&) = delete;
  session_table& operator=(const session_table&) = delete;

  // What the free functions of the same names in quorlin::sessions do, on this table.
  bool register_session(const std::string& device_id, const std::string& address);
  void unregister_session(const std::string& device_id);
  std::string device_ip(const std::string& device_id) const;
  std::string device_at(const std::string& address) const;
  std::string request(const std::string& device_id, const std::string& endpoint, const std::string& body);
  std::string identify(const std::string& address, const std::string& body, std::string& reply);
  void take_answer(const std::string& device_id, const std::string& address, std::function<void()> record);
  bool confirm_session(const std::string& device_id, const std::string& address,
                       const std::function<void()>& on_confirmed = {});
  void confirm_session_later(const std::string& device_id, const std::string& address,
                             std::function<void()> on_confirmed = {}, bool connected = false);
  void heard_in_datagram(const std::string& device_id, const std::string& address,
                         const device_description& claimed);
  std::size_t running_checks() const;
  std::uint64_t met_order(const std::string& device_id) const;
  std::map<std::string, std::uint64_t> session_addresses() const;
  std::vector<std::string> connected_devices() const;

  // Takes the table out of service: checks that wait are dropped, records that wait
  // for their host's budget forgotten, and no check is taken any more; checks that
  // run end on their own, within their limits. use_session_table stops the table it
  // replaces, so that nothing of it goes on into the store after it.
  void stop();

  certificate_pins& pins() { return pins_; }
  ping_back::going_pings& ping_backs() { return pings_; }

 private:
  struct pending_checks {
    check_queue line;
    std::size_t slots_taken = 0;
    std::size_t late = 0;  // checks that gave their slots away and still run
    // What devices said of themselves when checked, against which datagrams are news.
    device_descriptions descriptions;
    // What devices never recorded may take, host by host, and their records that wait.
    record_bounds bounds;
    bool recording_later = false;  // a thread records the ones that wait
    bool stopped = false;          // out of service (stop)
  };
  // Of each device registered in this run: the address at which it was last
  // registered, kept after its session ends, and its met_order.
  struct met_device {
    std::string address;
    std::uint64_t order;
  };
  // Where a check stands, for its slot. Guarded by checks_lock_.
  struct check_run {
    bool ended = false;
    bool late = false;  // gave its slot away
  };

  std::int64_t now() const;
  bool is_peer(const std::string& device_id) const;
  void tell_page_peers_updated() const;

  // The first meeting, and every later check, of a device at an address.
  bool meet(const std::string& device_id, const std::string& address, const std::function<void()>& on_confirmed,
            const request_limits& limits, bool even_in_session);
  std::string identify_within(const std::string& address, const std::string& body, std::string& reply,
                              const request_limits& limits);

  // The bounds on new records.
  std::function<void()> within_record_bound(const std::string& device_id, const std::string& address,
                                            std::function<void()> record);
  void record_device(const std::string& device_id, const std::string& address, const device_description& told);
  void record_as_checked(const std::string& device_id, const std::string& address);
  void record_later(const std::string& device_id, const std::string& address);
  void record_when_allowed();
  void record_waiting(const deferred_record& waiting);
  void forget_devices(const std::vector<std::string>& ids);

  // The check line and its slots.
  void check_later(const std::string& device_id, const std::string& address, std::function<void()> on_confirmed,
                   bool connected, bool even_in_session);
  void run_checks();
  void run_check(const waiting_check& check, const std::shared_ptr<check_run>& run);

  bool held_by_a_session(const std::string& address) const;  // lock_ held
  bool returning_to_its_address(const std::string& device_id, const std::string& address) const;
  bool address_held(const std::string& address) const;

  const options options_;

  // Leaf lock: the store's device listings take it inside the store lock.
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::string> sessions_;  // device id to its peer_address; guarded by lock_
  // Guarded by lock_. Entries are erased only of devices forgotten unrecorded
  // (record_bounds), as if never met.
  std::unordered_map<std::string, met_device> met_;
  std::uint64_t registered_devices_ = 0;  // guarded by lock_; numbers each device as it comes

  mutable std::mutex checks_lock_;
  std::condition_variable check_ended_;  // told whenever a check ends; with checks_lock_
  pending_checks checks_;                // guarded by checks_lock_

  certificate_pins pins_;
  ping_back::going_pings pings_;
};

namespace sessions {

// The core's session table, which the functions below work on; null before the core
// made one. use_session_table hands it over (null takes it back): the core at start,
// a test for each test. A check that runs on keeps the table it belongs to.
std::shared_ptr<session_table> session_table_of_core();
void use_session_table(std::shared_ptr<session_table> table);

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

// Takes the device that identify found at address (the old-address and online
// passes, which ask an address who is there): record, when given, runs within the
// bounds of the address's host, as every first record does, and the device's
// session is registered there. Nothing for this device's own id.
void take_answer(const std::string& device_id, const std::string& address, std::function<void()> record);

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
// where the device holds its session; once the device answers there as itself, it
// is recorded at address, pinned, with what it said of itself in that answer, never
// with claimed.
void heard_in_datagram(const std::string& device_id, const std::string& address, const device_description& claimed);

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

}  // namespace sessions
}  // namespace quorlin
