/*
 * Runs a loop of passes about five seconds apart that compares the hotspot, the network and the
 * peers' refusals with what earlier passes left behind. A network change or the half-hour limit
 * raises the three discovery flags, which the discovery threads take in their own time, so no
 * discovery work runs here. The state between passes is kept without a lock: function statics for
 * the hotspot and the network, a local of the loop for the retry pace. The decisions take the time
 * and the readings as arguments, apart from the platform calls that supply them.
 */
#include "engine/monitor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>

#include "engine/delivery.h"
#include "engine/lifecycle.h"
#include "foundation/json.h"
#include "foundation/time_random.h"
#include "platform/platform.h"
#include "store/devices.h"

namespace quorlin {

namespace {

constexpr std::uint64_t rediscovery_ms = 1800000;  // 30 minutes
constexpr std::int64_t pass_period_ms = 5000;
constexpr std::uint64_t longest_delivery_retry_ms = 600000;

void tell_page_device_updated() { platform::to_native(json::dump(Json{{"action", "device_updated"}})); }

// A failing store is caught here because an exception that left the thread function would end the
// whole program.
void update_unread_badge() {
  try {
    const int unread = database::sum_unread();
    platform::update_badge(unread > 0 ? std::to_string(unread) : "");
  } catch (const std::exception& error) {
    // The badge keeps its last count until the store answers again.
    std::cout << "monitor: unread count not read: " << error.what() << std::endl;
  }
}

}  // namespace

// The first comparison also keeps the unsigned subtraction from wrapping. With next_at 100000 and
// wait_ms 5000, a clock set back to 50000 leaves a gap of 50000, more than the wait, so the ask
// goes out at once.
void retry_refused_deliveries_paced(delivery_retries& retries, std::uint64_t now, const std::function<bool()>& retry) {
  // A clock set back never puts the next ask further off than its wait.
  if (now < retries.next_at && retries.next_at - now <= retries.wait_ms) return;
  if (!retry()) {
    retries = delivery_retries{};
    return;
  }
  // Refusals in a row give waits of 5, 10, 20, 40, 80, 160 and 320 seconds, then 600, since 640 is
  // over the cap.
  retries.wait_ms = retries.wait_ms == 0 ? pass_period_ms : std::min(2 * retries.wait_ms, longest_delivery_retry_ms);
  retries.next_at = now + retries.wait_ms;
}

void retry_deliveries(delivery_retries& retries, std::uint64_t now, const std::function<bool()>& retry_refused,
                      const std::function<bool()>& retry_busy) {
  retry_busy();
  retry_refused_deliveries_paced(retries, now, retry_refused);
}

// Starting from an empty watch, the first pass reports a non-empty address list and the next one a
// non-empty identity, so discovery can be set off twice in a row. A clock set back makes the
// unsigned difference wrap to a huge value, which counts as half an hour passed and sets
// last_find_devices to the new time.
network_change check_network(network_watch& watch, const std::vector<std::string>& broadcast_addresses,
                             const std::string& identity, std::uint64_t now) {
  network_change change = network_change::none;
  if (broadcast_addresses != watch.old_broadcast_addresses) {
    watch.old_broadcast_addresses = broadcast_addresses;
    change = network_change::broadcast_addresses;
  } else if (identity != watch.old_bssid) {
    watch.old_bssid = identity;
    change = network_change::identity;
  } else if (now - watch.last_find_devices > rediscovery_ms) {
    change = network_change::half_hour;
  }
  if (change != network_change::none) watch.last_find_devices = now;
  return change;
}

void check_hotspot_status() {
  // Starts as false, so a hotspot already running at the first check is told to the page as a
  // change.
  static bool old_status = false;
  const bool running = platform::hotspot_is_running();
  if (running == old_status) return;
  old_status = running;
  tell_page_device_updated();
}

void trigger_find_devices_if_necessary() {
  static network_watch watch;
  const std::vector<std::string> addresses = platform::get_broadcast_addresses();
  const std::string identity = platform::ssid() + platform::bssid() + platform::hotspot_ssid();
  // Copied before check_network overwrites it, for the log line below.
  const std::string old_identity = watch.old_bssid;

  switch (check_network(watch, addresses, identity, milliseconds_since_epoch())) {
    case network_change::none:
      return;
    case network_change::half_hour:
      std::cout << "find devices true because of 30 minutes threshold" << std::endl;
      break;
    case network_change::identity:
      tell_page_device_updated();
      std::cout << "find devices true via new bssid " << old_identity << " vs " << identity << std::endl;
      break;
    case network_change::broadcast_addresses:
      std::cout << "find devices true via new broadcast addresses" << std::endl;
      break;
  }
  trigger_find_devices_offline_via_udp_broadcasts.store(true);
  trigger_find_devices_offline_via_old_ips.store(true);
  trigger_find_devices_online.store(true);
}

void monitor() {
  delivery_retries retries;
  while (true) {
    check_hotspot_status();
    if (quitting()) break;
    const std::uint64_t start = milliseconds_since_epoch();
    trigger_find_devices_if_necessary();
    if (quitting()) break;
    update_unread_badge();
    if (quitting()) break;
    retry_deliveries(retries, milliseconds_since_epoch(), retry_refused_deliveries, retry_busy_deliveries);
    // The period runs from the start of the network check; a late pass waits 1 ms,
    // and a clock set back meanwhile never makes the wait longer than one period.
    const auto elapsed = static_cast<std::int64_t>(milliseconds_since_epoch() - start);
    // An elapsed time of 1200 ms leaves a wait of 3800. A clock set back by 3 seconds gives about
    // -3000 and so 8000, which is cut to 5000.
    std::int64_t wait = pass_period_ms - elapsed;
    if (wait < 0) wait = 1;
    if (wait > pass_period_ms) wait = pass_period_ms;
    pause_unless_quitting(std::chrono::milliseconds(wait));
  }
  std::cout << "monitor stopped" << std::endl;
}

}  // namespace quorlin
