#include "net/sessions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "net/delivery_wake.h"
#include "foundation/json.h"
#include "foundation/quitting.h"
#include "net/certificate_pins.h"
#include "net/check_queue.h"
#include "net/device_descriptions.h"
#include "net/http_client.h"
#include "net/peer_address.h"
#include "net/record_bounds.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/downloads.h"
#include "store/settings.h"

namespace quorlin {
namespace sessions {

std::mutex mutex_sessions;
// Used by server, discovery, delivery and download threads until the process ends,
// so never destroyed.
std::unordered_map<std::string, std::string>& data_sessions =
    *new std::unordered_map<std::string, std::string>;

namespace {

// Checks of devices heard at new addresses run a few at a time, each slot on a
// thread of its own so that a caller that never answers holds up no other check;
// the rest wait in a short line (check_queue).
constexpr std::size_t checks_at_once = 8;
// A device on the link answers its check within moments: one that has not answered
// by then gives its slot to the next and runs on aside to its limit, while only so
// many do, so that addresses that answer slowly keep no newcomer waiting.
constexpr auto slot_hold = std::chrono::milliseconds(500);
constexpr std::size_t late_checks_at_once = 56;

struct pending_checks {
  check_queue line;
  std::size_t slots_taken = 0;
  std::size_t late = 0;  // checks that gave their slots away and still run
  // What devices said of themselves when checked, against which datagrams are news.
  device_descriptions descriptions;
  // What devices never recorded may take, host by host, and their records that wait.
  record_bounds bounds;
  bool recording_later = false;  // a thread records the ones that wait
};

std::mutex& checks_lock() {
  static auto* lock = new std::mutex;  // never destroyed: checks may run at exit
  return *lock;
}
// Told whenever a check ends; goes with checks_lock.
std::condition_variable& check_ended() {
  static auto* ended = new std::condition_variable;  // never destroyed, as the lock
  return *ended;
}
pending_checks& checks() {
  static auto* table = new pending_checks;
  return *table;
}

std::int64_t monotonic_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::atomic<std::int64_t (*)()> clock_now{monotonic_seconds};
std::int64_t steady_seconds() { return clock_now.load()(); }

std::string api_url(const std::string& address, const std::string& endpoint) {
  return "https://" + address + ":45001/api/v1" + endpoint;
}

// Of each device registered in this run: the address at which it was last
// registered, kept after its session ends, and its met_order.
struct met_device {
  std::string address;
  std::uint64_t order;
};

// Guarded by mutex_sessions; never destroyed. Entries are erased only of devices
// forgotten unrecorded (record_bounds), as if never met.
std::unordered_map<std::string, met_device>& last_addresses() {
  static auto* table = new std::unordered_map<std::string, met_device>;
  return *table;
}
// Devices registered in this run so far, which numbers each as it comes; guarded by mutex_sessions.
std::uint64_t registered_devices = 0;

// Forgets what this run holds of devices never recorded that their host may no
// longer keep: pins (the store has none of theirs to lose), last addresses and
// sessions, as if they had never been met. Their descriptions are forgotten by the caller.
void forget_devices(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  for (const std::string& id : ids) forget_pin(id);
  std::lock_guard<std::mutex> lock(mutex_sessions);
  for (const std::string& id : ids) {
    last_addresses().erase(id);
    data_sessions.erase(id);
  }
}

// Called with mutex_sessions held.
bool held_by_a_session(const std::string& address) {
  for (const auto& [id, held] : data_sessions) {
    if (held == address) return true;
  }
  return false;
}

// A device heard again at the address where it was last registered, which no other
// device holds now: it has come back, as after a restart, and is checked whatever
// that address has cost lately. A host cycling through ids always holds a session.
bool returning_to_its_address(const std::string& device_id, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_sessions);
  auto last = last_addresses().find(device_id);
  if (last == last_addresses().end() || last->second.address != address) return false;
  return !held_by_a_session(address);
}

// Whether a device holds a session at address now.
bool address_held(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_sessions);
  return held_by_a_session(address);
}

// Records a device whose record waited for its host's budget, as it described
// itself when confirmed, at the address where it now holds its session.
void record_waiting(const deferred_record& waiting) {
  std::string address = device_ip(waiting.device_id);
  if (address.empty()) address = waiting.address;
  const std::string pin = pinned_certificate(waiting.device_id);
  // Forgotten meanwhile: a device is recorded only with the certificate it showed.
  if (pin.empty()) return;
  database::create_device(waiting.device_id, waiting.told.sys_info, waiting.told.alias, address, pin);
  std::lock_guard<std::mutex> guard(checks_lock());
  checks().bounds.recorded(waiting.device_id);
  checks().descriptions.recorded(waiting.device_id);
}

// Records the devices that wait, each as soon as its host's budget allows, until
// none waits or the program quits.
void record_when_allowed() {
  for (;;) {
    std::vector<deferred_record> due;
    {
      std::lock_guard<std::mutex> guard(checks_lock());
      pending_checks& table = checks();
      if (quitting() || table.bounds.waiting() == 0) {
        table.recording_later = false;
        return;
      }
      due = table.bounds.due(steady_seconds());
    }
    for (const deferred_record& waiting : due) {
      try {
        record_waiting(waiting);
      } catch (const std::exception& error) {
        std::cout << "device " << waiting.device_id << " not recorded: " << error.what() << std::endl;
      }
    }
    if (due.empty()) pause_unless_quitting(std::chrono::seconds(1));
  }
}

// A device confirmed at address whose host has had its new records this minute is
// recorded by this device once the host may have more, not when it is heard again.
void record_later(const std::string& device_id, const std::string& address) {
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(checks_lock());
    pending_checks& table = checks();
    device_description told;
    if (!table.descriptions.confirmed_of(device_id, told) || !table.bounds.defer({device_id, address, told})) {
      std::cout << "device " << device_id << " not recorded: too many new devices from " << host_key(address)
                << std::endl;
      return;
    }
    start = !table.recording_later;
    table.recording_later = true;
  }
  std::cout << "device " << device_id << " is recorded once " << host_key(address) << " may add more" << std::endl;
  if (!start) return;
  try {
    std::thread(record_when_allowed).detach();
  } catch (const std::system_error& error) {
    std::cout << "waiting device records have no thread: " << error.what() << std::endl;
    std::lock_guard<std::mutex> guard(checks_lock());
    checks().recording_later = false;
  }
}

// record, run at once unless the store does not know the device and its host
// (host_key of address) has had this minute's new records: a host that answers to
// every id it makes up fills neither the store nor another host's budget. Then the
// device is recorded later, as it described itself when confirmed. A device never
// recorded is recorded only once its certificate is pinned.
std::function<void()> within_record_bound(const std::string& device_id, const std::string& address,
                                          std::function<void()> record) {
  return [device_id, address, record = std::move(record)] {
    const bool known = database::acquaintance_of(device_id, "").device;
    if (!known) {
      if (pinned_certificate(device_id).empty()) return;
      bool allowed;
      {
        std::lock_guard<std::mutex> guard(checks_lock());
        allowed = checks().bounds.take_new_record(host_key(address), steady_seconds());
      }
      if (!allowed) {
        record_later(device_id, address);
        return;
      }
    }
    record();
    std::lock_guard<std::mutex> guard(checks_lock());
    checks().bounds.recorded(device_id);
  };
}

bool confirm_at(const std::string& device_id, const std::string& address, const std::function<void()>& on_confirmed,
                const request_limits& limits, bool even_in_session);

// A device just confirmed at address that the store has no row of (met for the
// first time, whatever path its session comes by) is recorded as it described
// itself in its answer, and its certificate pinned in the store with the row,
// before its session tells the page: the page lists peers from the store, and a
// stop right after must not leave the device unpinned for an impersonator to be
// believed after the restart. A recorded device's row follows what it says later.
void record_as_checked(const std::string& device_id, const std::string& address) {
  // This device asks itself (the self-test): it is no peer to record.
  if (!settings::is_peer_device_id(device_id)) return;
  device_description told;
  {
    std::lock_guard<std::mutex> guard(checks_lock());
    if (!checks().descriptions.unrecorded(device_id, told)) return;
  }
  if (database::acquaintance_of(device_id, "").device) return;
  within_record_bound(device_id, address, [&] {
    database::create_device(device_id, told.sys_info, told.alias, address, pinned_certificate(device_id));
    std::lock_guard<std::mutex> guard(checks_lock());
    checks().descriptions.recorded(device_id);
  })();
}

// Where a check stands, for its slot. Guarded by checks_lock.
struct check_run {
  bool ended = false;
  bool late = false;  // gave its slot away
};

// Runs one check to its end, and tells its slot, or the count of late ones.
void run_check(const waiting_check& check, const std::shared_ptr<check_run>& run) {
  // What was heard of the device, and what other callers heard of it while this
  // check waited or ran, is recorded before the device is registered.
  auto record = [&check] {
    if (check.on_confirmed) check.on_confirmed();
    std::function<void()> joined;
    {
      std::lock_guard<std::mutex> guard(checks_lock());
      joined = checks().line.take_joined(check.device_id, check.address);
    }
    if (joined) joined();
  };
  try {
    if (!quitting() && !confirm_at(check.device_id, check.address, record, check_request, check.even_in_session)) {
      std::cout << "device " << check.device_id << " not confirmed at " << check.address << std::endl;
    }
  } catch (const std::exception& error) {
    // The store could not be read now: the device is heard again later.
    std::cout << "device " << check.device_id << " not checked: " << error.what() << std::endl;
  }
  {
    std::lock_guard<std::mutex> guard(checks_lock());
    checks().line.finished(check.device_id, check.address);
    run->ended = true;
    if (run->late) --checks().late;
  }
  check_ended().notify_all();
}

// One check slot: runs the best waiting check until none waits, each on a thread of
// its own that it waits for only slot_hold while few checks run late.
void run_checks() {
  for (;;) {
    auto check = std::make_shared<waiting_check>();
    {
      std::lock_guard<std::mutex> guard(checks_lock());
      pending_checks& table = checks();
      if (quitting()) table.line.clear();
      if (!table.line.next(*check, steady_seconds())) {
        --table.slots_taken;
        return;
      }
    }
    auto run = std::make_shared<check_run>();
    try {
      std::thread([check, run] { run_check(*check, run); }).detach();
    } catch (const std::system_error& error) {
      std::cout << "check of " << check->address << " runs in its slot: " << error.what() << std::endl;
      run_check(*check, run);
      continue;
    }
    std::unique_lock<std::mutex> guard(checks_lock());
    if (check_ended().wait_for(guard, slot_hold, [&] { return run->ended; })) continue;
    pending_checks& table = checks();
    if (table.late < late_checks_at_once) {
      run->late = true;
      ++table.late;
      continue;
    }
    check_ended().wait(guard, [&] { return run->ended; });
  }
}

void tell_page_peers_updated() { platform::to_native(json::dump(Json{{"action", "peers_updated"}})); }

}  // namespace

bool register_session(const std::string& device_id, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mutex_sessions);
    std::string& held = data_sessions[device_id];
    if (held == address) return true;
    held = address;
    auto met = last_addresses().try_emplace(device_id, met_device{"", registered_devices});
    if (met.second) ++registered_devices;
    met.first->second.address = address;
    // One device answers at one address: whoever held it before has left it, and
    // a stream of made-up ids from one address keeps one session, not thousands.
    for (auto it = data_sessions.begin(); it != data_sessions.end();) {
      it = it->second == address && it->first != device_id ? data_sessions.erase(it) : std::next(it);
    }
  }
  database::refresh_device(device_id);
  tell_page_peers_updated();
  wake_delivery();
  // Files asked for while it was away start now, not at the engine's next round.
  database::wake_download_engine();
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

namespace {

std::string identify_within(const std::string& address, const std::string& body, std::string& reply,
                            const request_limits& limits) {
  reply.clear();
  if (!is_peer_address(address)) return "";
  peer_certificate shown;
  reply = http_request(api_url(address, "/ping"), body, shown, limits);
  const Json answer = json::parse(reply);
  const std::string remote_id = json::get_string(answer, "remote_id");
  if (!settings::is_device_id(remote_id)) return "";
  // Never pinned anew by itself: a known device that shows another certificate is
  // not that device.
  if (!pin_device_certificate(remote_id, shown.shown)) {
    note_refused_certificate(remote_id, address);
    return "";
  }
  const Json& alias = json::member(answer, "alias");
  const Json& sys_info = json::member(answer, "sys_info");
  // What a device never recorded costs this run is charged to the host it answered
  // at, which keeps only so many of them.
  const bool recorded = !settings::is_peer_device_id(remote_id) || database::acquaintance_of(remote_id, "").device;
  std::vector<std::string> forgotten;
  {
    std::lock_guard<std::mutex> guard(checks_lock());
    pending_checks& table = checks();
    if (alias.is_string() && sys_info.is_string()) {
      table.descriptions.confirmed(remote_id, {json::string_value(sys_info), json::string_value(alias)});
    }
    forgotten = table.bounds.met(remote_id, host_key(address), recorded);
    for (const std::string& id : forgotten) table.descriptions.forget(id);
  }
  if (!forgotten.empty()) {
    std::cout << forgotten.size() << " devices never recorded forgotten: " << host_key(address)
              << " made too many" << std::endl;
  }
  forget_devices(forgotten);
  return remote_id;
}

bool confirm_at(const std::string& device_id, const std::string& address, const std::function<void()>& on_confirmed,
                const request_limits& limits, bool even_in_session) {
  if (!settings::is_device_id(device_id) || !is_peer_address(address)) return false;
  if (!even_in_session && device_ip(device_id) == address) {
    if (on_confirmed) on_confirmed();
    return true;
  }
  std::string reply;
  const std::string answered =
      identify_within(address, json::dump(Json{{"device_id", settings::get_deviceid()}}), reply, limits);
  if (answered.empty()) return false;
  if (answered == device_id && on_confirmed) on_confirmed();
  record_as_checked(answered, address);
  register_session(answered, address);
  return answered == device_id;
}

// A check of device_id at address for a slot, within the address's budget.
void check_later(const std::string& device_id, const std::string& address, std::function<void()> on_confirmed,
                 bool connected, bool even_in_session) {
  std::function<void()> record;
  if (on_confirmed) record = within_record_bound(device_id, address, std::move(on_confirmed));
  check_queue::join_result joined = check_queue::join_result::none;
  {
    std::lock_guard<std::mutex> guard(checks_lock());
    pending_checks& table = checks();
    // A check of the device there is pending already: it records what this caller
    // heard, or has confirmed the device just now. Not a datagram's check of news:
    // what it would record comes from the device's own answer, once.
    if (record && !even_in_session) joined = table.line.join(device_id, address, record);
    if (joined == check_queue::join_result::joined) return;
    if (joined == check_queue::join_result::none) {
      // A returning device's first checks may have found its server not up yet.
      auto returning = [&] { return returning_to_its_address(device_id, address); };
      if (!table.line.admit(device_id, address, connected, returning, steady_seconds())) return;
    }
  }
  if (joined == check_queue::join_result::confirmed) {
    record();
    return;
  }
  waiting_check check{device_id, address, {connected, false}, connected, even_in_session, std::move(record)};
  // Only what got past the address's budget costs a look into the store.
  const database::acquaintance known = database::acquaintance_of(device_id, address);
  check.standing.id_known = known.device;
  check.standing.address_proven = connected || known.address || address_held(address);
  std::lock_guard<std::mutex> guard(checks_lock());
  pending_checks& table = checks();
  if (!table.line.push(std::move(check), steady_seconds()) || table.slots_taken >= checks_at_once) return;
  try {
    std::thread(run_checks).detach();
    ++table.slots_taken;
  } catch (const std::system_error& error) {
    // The checks wait for a slot that ends; with none running they wait for the next caller.
    std::cout << "no check slot could start: " << error.what() << std::endl;
  }
}

}  // namespace

std::string identify(const std::string& address, const std::string& body, std::string& reply) {
  return identify_within(address, body, reply, check_request);
}

bool confirm_session(const std::string& device_id, const std::string& address,
                     const std::function<void()>& on_confirmed) {
  return confirm_at(device_id, address, on_confirmed, check_request, false);
}

void confirm_session_later(const std::string& device_id, const std::string& address,
                           std::function<void()> on_confirmed, bool connected) {
  if (!settings::is_device_id(device_id) || !is_peer_address(address)) return;
  // Heard again where it is known to be: nothing to check.
  if (device_ip(device_id) == address) {
    if (on_confirmed) within_record_bound(device_id, address, on_confirmed)();
    return;
  }
  check_later(device_id, address, std::move(on_confirmed), connected, false);
}

void heard_in_datagram(const std::string& device_id, const std::string& address, const device_description& claimed,
                       std::function<void(const device_description& told)> record) {
  if (!settings::is_device_id(device_id) || !is_peer_address(address)) return;
  auto record_told = [device_id, record](const device_description& told) {
    {
      std::lock_guard<std::mutex> guard(checks_lock());
      checks().descriptions.recorded(device_id);
    }
    if (record) record(told);
  };
  if (device_ip(device_id) == address) {
    bool news, to_record = false;
    device_description told;
    {
      std::lock_guard<std::mutex> guard(checks_lock());
      news = checks().descriptions.is_news(device_id, claimed);
      if (!news) to_record = checks().descriptions.unrecorded(device_id, told);
    }
    // Nothing to check; what the device said of itself is recorded once.
    if (!news) {
      if (to_record) within_record_bound(device_id, address, [record_told, told] { record_told(told); })();
      return;
    }
  }
  auto on_confirmed = [device_id, claimed, record_told] {
    device_description told;
    {
      std::lock_guard<std::mutex> guard(checks_lock());
      checks().descriptions.checked(device_id, claimed);
      if (!checks().descriptions.confirmed_of(device_id, told)) return;
    }
    record_told(told);
  };
  check_later(device_id, address, std::move(on_confirmed), false, true);
}

std::size_t running_checks() {
  std::lock_guard<std::mutex> guard(checks_lock());
  return checks().line.pending();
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
  if (pinned_certificate(device_id).empty() && !confirm_at(device_id, address, {}, patient_request, false)) {
    return "";
  }
  peer_certificate check{device_id, "", address};
  std::string reply = http_request(api_url(address, endpoint), body, check);
  if (!reply.empty()) register_session(device_id, address);
  return reply;
}

std::uint64_t met_order(const std::string& device_id) {
  std::lock_guard<std::mutex> lock(mutex_sessions);
  auto met = last_addresses().find(device_id);
  return met == last_addresses().end() ? never_met : met->second.order;
}

std::map<std::string, std::uint64_t> session_addresses() {
  std::map<std::string, std::uint64_t> held;
  std::lock_guard<std::mutex> lock(mutex_sessions);
  for (const auto& [id, address] : data_sessions) {
    auto met = last_addresses().find(id);
    held[address] = met == last_addresses().end() ? never_met : met->second.order;
  }
  return held;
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

void set_clock_for_tests(std::int64_t (*clock)()) { clock_now.store(clock ? clock : monotonic_seconds); }

void reset_for_tests() {
  {
    std::lock_guard<std::mutex> lock(mutex_sessions);
    data_sessions.clear();
    last_addresses().clear();
    registered_devices = 0;
  }
  std::lock_guard<std::mutex> guard(checks_lock());
  checks().line = check_queue{};
  checks().descriptions = device_descriptions{};
  checks().bounds = record_bounds{};
}

}  // namespace sessions
}  // namespace quorlin
