#pragma once
// The monitor: the core thread that watches the device's own situation every few
// seconds: its hotspot, its network (a change sets every means of discovery
// going) and the unread count shown on the launcher badge; and it asks the delivery
// for another pass when a peer refused a notice of received files, or was too busy
// for a chat or an offer.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorlin {

// Thread function; runs until the program quits.
void monitor();

// Tells the page "device_updated" when the hotspot was started or stopped since
// the previous check.
void check_hotspot_status();

// Raises the three discovery triggers when the broadcast addresses or the network
// identity (Wi-Fi name, access point, hotspot name) changed, or else when more than
// 30 minutes passed since they were last raised here. A new identity is also told
// to the page ("device_updated").
void trigger_find_devices_if_necessary();

// What the network check remembers between passes, and its rule.
struct network_watch {
  std::vector<std::string> old_broadcast_addresses;  // the list when it last changed
  std::string old_bssid;                             // the identity when it last changed
  std::uint64_t last_find_devices = 0;               // when the triggers were last raised
};

enum class network_change { none, broadcast_addresses, identity, half_hour };

// Compares one reading with what watch remembers, updates watch, and tells why the
// triggers are to be raised now (none: they are not). A changed address list is
// taken alone: the identity is compared, and kept, only while the list is unchanged.
network_change check_network(network_watch& watch, const std::vector<std::string>& broadcast_addresses,
                             const std::string& identity, std::uint64_t now);

// When refused notices are asked to be sent again: at the first pass that finds one
// refused, then after waits that double from one pass up to ten minutes while they
// keep being refused, so that a peer that always refuses costs little; a pass that
// finds none refused starts over.
struct delivery_retries {
  std::uint64_t next_at = 0;  // no ask before this time
  std::uint64_t wait_ms = 0;  // the wait after the last ask; 0 when none was refused
};

// Calls retry (retry_refused_deliveries: true when some were refused and a delivery
// pass was asked for) unless its time has not come, and sets the next time.
void retry_refused_deliveries_paced(delivery_retries& retries, std::uint64_t now, const std::function<bool()>& retry);

// One pass's asks: retry_busy (retry_busy_deliveries) at every pass, whatever the
// notices' wait has grown to: a chat or an offer that found a peer too busy goes
// again within a pass of the peer having room, however long others kept it busy, and
// nothing else goes with it. Then retry_refused at its pace
// (retry_refused_deliveries_paced).
void retry_deliveries(delivery_retries& retries, std::uint64_t now, const std::function<bool()>& retry_refused,
                      const std::function<bool()>& retry_busy);

}  // namespace quorlin
