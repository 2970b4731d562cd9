#include "net/sessions.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "net/delivery_wake.h"
#include "foundation/json.h"
#include "foundation/quitting.h"
#include "net/certificate_pins.h"
#include "net/http_client.h"
#include "net/peer_address.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/settings.h"

namespace quorlin {
namespace sessions {

std::mutex mutex_sessions;
// Used by server, discovery, delivery and download threads until the process ends,
// so never destroyed.
std::unordered_map<std::string, std::string>& data_sessions =
    *new std::unordered_map<std::string, std::string>;

namespace {

// Checks of devices heard at new addresses: each on a thread of its own, so that a
// caller that never answers holds up no other check, a few at a time in all, and a
// few a minute from any one address, so that a flood of made-up ids costs a few
// pings, not one each.
constexpr std::int64_t check_window_seconds = 60;
constexpr int checks_per_window = 4;
constexpr std::size_t checks_at_once = 8;

struct pending_checks {
  std::set<std::string> pending;  // "id address" of checks running
  std::map<std::string, std::pair<std::int64_t, int>> per_address;  // window start, checks in it
};

std::mutex& checks_lock() {
  static auto* lock = new std::mutex;  // never destroyed: checks may run at exit
  return *lock;
}
pending_checks& checks() {
  static auto* table = new pending_checks;
  return *table;
}

// Counts a check of a device heard from address; false when that address has had
// its checks for this minute. Called with checks_lock held.
bool within_address_budget(pending_checks& table, const std::string& address, std::int64_t now) {
  auto& window = table.per_address.emplace(address, std::make_pair(now, 0)).first->second;
  if (window.second >= checks_per_window) {
    if (window.second++ == checks_per_window) {
      std::cout << "too many devices heard from " << address << ", not checked for a minute" << std::endl;
    }
    return false;
  }
  ++window.second;
  return true;
}

std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string api_url(const std::string& address, const std::string& endpoint) {
  return "https://" + address + ":45001/api/v1" + endpoint;
}

// The address at which each device was last registered, kept after its session
// ends. Guarded by mutex_sessions; never destroyed.
std::unordered_map<std::string, std::string>& last_addresses() {
  static auto* table = new std::unordered_map<std::string, std::string>;
  return *table;
}

// A device heard again at the address where it was last registered, which no other
// device holds now: it has come back, as after a restart, and is checked whatever
// that address has cost lately. A host cycling through ids always holds a session.
bool returning_to_its_address(const std::string& device_id, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_sessions);
  auto last = last_addresses().find(device_id);
  if (last == last_addresses().end() || last->second != address) return false;
  for (const auto& [id, held] : data_sessions) {
    if (held == address) return false;
  }
  return true;
}

void tell_page_peers_updated() { platform::to_native(json::dump(Json{{"action", "peers_updated"}})); }

}  // namespace

bool register_session(const std::string& device_id, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mutex_sessions);
    std::string& held = data_sessions[device_id];
    if (held == address) return true;
    held = address;
    last_addresses()[device_id] = address;
    // One device answers at one address: whoever held it before has left it, and
    // a stream of made-up ids from one address keeps one session, not thousands.
    for (auto it = data_sessions.begin(); it != data_sessions.end();) {
      it = it->second == address && it->first != device_id ? data_sessions.erase(it) : std::next(it);
    }
  }
  database::refresh_device(device_id);
  tell_page_peers_updated();
  wake_delivery();
  return true;
}

void unregister_session(const std::string& device_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_sessions);
    data_sessions.erase(device_id);
  }
  tell_page_peers_updated();
}

std::string device_ip(const std::string& device_id) {
  std::lock_guard<std::mutex> lock(mutex_sessions);
  auto it = data_sessions.find(device_id);
  return it == data_sessions.end() ? std::string() : it->second;
}

std::string device_at(const std::string& address) {
  if (address.empty()) return "";
  std::lock_guard<std::mutex> lock(mutex_sessions);
  // register_session keeps at most one device at an address.
  for (const auto& [id, held] : data_sessions) {
    if (held == address) return id;
  }
  return "";
}

std::string identify(const std::string& address, const std::string& body, std::string& reply) {
  reply.clear();
  if (!is_peer_address(address)) return "";
  peer_certificate shown;
  reply = http_request(api_url(address, "/ping"), body, shown);
  const std::string remote_id = json::get_string(json::parse(reply), "remote_id");
  if (!settings::is_device_id(remote_id)) return "";
  // Never pinned anew by itself: a known device that shows another certificate is
  // not that device.
  if (!pin_device_certificate(remote_id, shown.shown)) {
    note_refused_certificate(remote_id, address);
    return "";
  }
  return remote_id;
}

bool confirm_session(const std::string& device_id, const std::string& address,
                     const std::function<void()>& on_confirmed) {
  if (!settings::is_device_id(device_id) || !is_peer_address(address)) return false;
  if (device_ip(device_id) == address) {
    if (on_confirmed) on_confirmed();
    return true;
  }
  std::string reply;
  const std::string answered = identify(address, json::dump(Json{{"device_id", settings::get_deviceid()}}), reply);
  if (answered.empty()) return false;
  if (answered == device_id && on_confirmed) on_confirmed();
  register_session(answered, address);
  return answered == device_id;
}

void confirm_session_later(const std::string& device_id, const std::string& address,
                           std::function<void()> on_confirmed) {
  if (!settings::is_device_id(device_id) || !is_peer_address(address)) return;
  // Heard again where it is known to be: nothing to check.
  if (device_ip(device_id) == address) {
    if (on_confirmed) on_confirmed();
    return;
  }
  const std::string key = device_id + " " + address;
  const std::int64_t now = steady_seconds();
  const bool returning = returning_to_its_address(device_id, address);
  {
    std::lock_guard<std::mutex> guard(checks_lock());
    auto& table = checks();
    // What a minute has passed is forgotten, so that the table stays as small as
    // the number of addresses heard from lately.
    for (auto it = table.per_address.begin(); it != table.per_address.end();) {
      it = now - it->second.first >= check_window_seconds ? table.per_address.erase(it) : std::next(it);
    }
    if (table.pending.count(key) || table.pending.size() >= checks_at_once) return;
    // A returning device's first checks may have found its server not up yet.
    if (!returning && !within_address_budget(table, address, now)) return;
    table.pending.insert(key);
  }
  try {
    std::thread([device_id, address, key, on_confirmed = std::move(on_confirmed)] {
      if (!quitting() && !confirm_session(device_id, address, on_confirmed)) {
        std::cout << "device " << device_id << " not confirmed at " << address << std::endl;
      }
      std::lock_guard<std::mutex> guard(checks_lock());
      checks().pending.erase(key);
    }).detach();
  } catch (const std::system_error& error) {
    std::cout << "device " << device_id << " not checked: " << error.what() << std::endl;
    std::lock_guard<std::mutex> guard(checks_lock());
    checks().pending.erase(key);
  }
}

std::size_t running_checks() {
  std::lock_guard<std::mutex> guard(checks_lock());
  return checks().pending.size();
}

std::string request(const std::string& device_id, const std::string& endpoint, const std::string& body) {
  std::string address = device_ip(device_id);
  if (address.empty()) address = database::get_last_ip_for_device(device_id);
  if (address.empty()) return "";
  // Stored addresses came from outside; only the address form may go into the URL.
  if (!is_peer_address(address)) {
    std::cout << "not sending " << endpoint << " to " << device_id << ": no usable address" << std::endl;
    return "";
  }
  // A device never confirmed is asked who it is first, so that its
  // certificate is pinned to the id it answers with, and nothing meant for one
  // device goes to another that now holds its old address.
  if (pinned_certificate(device_id).empty() && !confirm_session(device_id, address)) return "";
  peer_certificate check{device_id, "", address};
  std::string reply = http_request(api_url(address, endpoint), body, check);
  if (!reply.empty()) register_session(device_id, address);
  return reply;
}

std::vector<std::string> connected_devices() {
  const std::string own_id = settings::get_deviceid();
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> lock(mutex_sessions);
  for (const auto& entry : data_sessions) {
    if (entry.first != own_id) ids.push_back(entry.first);
  }
  return ids;
}

}  // namespace sessions
}  // namespace quorlin
