#include "net/sessions.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/core_slot.h"
#include "foundation/json.h"
#include "foundation/quitting.h"
#include "foundation/time_random.h"
#include "net/delivery_wake.h"
#include "net/peer_address.h"
#include "platform/platform.h"
#include "store/downloads.h"
#include "store/settings.h"

namespace quorlin {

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

std::string api_url(const std::string& address, const std::string& endpoint) {
  return "https://" + address + ":45001/api/v1" + endpoint;
}

// The slot of the core's table. Never destroyed: server, discovery, delivery and
// download threads ask for it until the process ends.
core_slot<session_table>& slot_of_core() {
  static auto* slot = new core_slot<session_table>;
  return *slot;
}

}  // namespace

session_table::options session_table::program_options() {
  options given;
  given.store.create_device = [](const std::string& device_id, const std::string& sys_info,
                                 const std::string& alias, const std::string& address,
                                 const std::string& certificate) {
    database::create_device(device_id, sys_info, alias, address, certificate);
  };
  given.store.refresh_device = database::refresh_device;
  given.store.acquaintance_of = database::acquaintance_of;
  given.store.last_address = database::get_last_ip_for_device;
  given.store.certificates.read = database::get_device_certificate;
  given.store.certificates.keep = database::keep_device_certificate;
  given.own_device_id = [] { return settings::get_deviceid(); };
  given.tell_page = [](const std::string& event) { platform::to_native(event); };
  given.wake_delivery = [] { wake_delivery(); };
  given.wake_downloads = [] { database::wake_download_engine(); };
  return given;
}

session_table::session_table(options given)
    : options_(std::move(given)), pins_(options_.store.certificates) {}

std::int64_t session_table::now() const { return options_.clock ? options_.clock() : steady_seconds(); }

// This device asks itself in the self-test: it is no peer.
bool session_table::is_peer(const std::string& device_id) const {
  return settings::is_device_id(device_id) && device_id != options_.own_device_id();
}

void session_table::tell_page_peers_updated() const {
  options_.tell_page(json::dump(Json{{"action", "peers_updated"}}));
}

// Forgets what this run holds of devices never recorded that their host may no
// longer keep: pins (the store has none of theirs to lose), last addresses and
// sessions, as if they had never been met. Their descriptions are forgotten by the caller.
void session_table::forget_devices(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  for (const std::string& id : ids) pins_.forget(id);
  std::lock_guard<std::mutex> lock(lock_);
  for (const std::string& id : ids) {
    met_.erase(id);
    sessions_.erase(id);
  }
}

bool session_table::held_by_a_session(const std::string& address) const {
  for (const auto& [id, held] : sessions_) {
    if (held == address) return true;
  }
  return false;
}

// A device heard again at the address where it was last registered, which no other
// device holds now: it has come back, as after a restart, and is checked whatever
// that address has cost lately. A host cycling through ids always holds a session.
bool session_table::returning_to_its_address(const std::string& device_id, const std::string& address) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto last = met_.find(device_id);
  if (last == met_.end() || last->second.address != address) return false;
  return !held_by_a_session(address);
}

// Whether a device holds a session at address now.
bool session_table::address_held(const std::string& address) const {
  std::lock_guard<std::mutex> lock(lock_);
  return held_by_a_session(address);
}

// Records a device whose record waited for its host's budget, as it described
// itself when confirmed, at the address where it now holds its session.
void session_table::record_waiting(const deferred_record& waiting) {
  std::string address = device_ip(waiting.device_id);
  if (address.empty()) address = waiting.address;
  // Forgotten meanwhile: a device is recorded only with the certificate it showed.
  if (pins_.pinned(waiting.device_id).empty()) return;
  record_device(waiting.device_id, address, waiting.told);
  std::lock_guard<std::mutex> guard(checks_lock_);
  checks_.bounds.recorded(waiting.device_id);
  checks_.descriptions.recorded(waiting.device_id);
}

// Records the devices that wait, each as soon as its host's budget allows, until
// none waits or the program quits.
void session_table::record_when_allowed() {
  for (;;) {
    std::vector<deferred_record> due;
    {
      std::lock_guard<std::mutex> guard(checks_lock_);
      if (quitting() || checks_.stopped || checks_.bounds.waiting() == 0) {
        checks_.recording_later = false;
        return;
      }
      due = checks_.bounds.due(now());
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
void session_table::record_later(const std::string& device_id, const std::string& address) {
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(checks_lock_);
    device_description told;
    if (checks_.stopped || !checks_.descriptions.confirmed_of(device_id, told) ||
        !checks_.bounds.defer({device_id, address, told})) {
      std::cout << "device " << device_id << " not recorded: too many new devices from " << host_key(address)
                << std::endl;
      return;
    }
    start = !checks_.recording_later;
    checks_.recording_later = true;
  }
  std::cout << "device " << device_id << " is recorded once " << host_key(address) << " may add more" << std::endl;
  if (!start) return;
  try {
    // The thread holds the table it records for.
    std::thread([self = shared_from_this()] { self->record_when_allowed(); }).detach();
  } catch (const std::system_error& error) {
    std::cout << "waiting device records have no thread: " << error.what() << std::endl;
    std::lock_guard<std::mutex> guard(checks_lock_);
    checks_.recording_later = false;
  }
}

// record, run at once unless the store does not know the device and its host
// (host_key of address) has had this minute's new records: a host that answers to
// every id it makes up fills neither the store nor another host's budget. Then the
// device is recorded later, as it described itself when confirmed. A device never
// recorded is recorded only once its certificate is pinned. Runs only while the
// table is held (by a check's thread or the caller).
std::function<void()> session_table::within_record_bound(const std::string& device_id, const std::string& address,
                                                         std::function<void()> record) {
  return [this, device_id, address, record = std::move(record)] {
    const bool known = options_.store.acquaintance_of(device_id, "").device;
    if (!known) {
      if (pins_.pinned(device_id).empty()) return;
      bool allowed;
      {
        std::lock_guard<std::mutex> guard(checks_lock_);
        allowed = checks_.bounds.take_new_record(host_key(address), now());
      }
      if (!allowed) {
        record_later(device_id, address);
        return;
      }
    }
    record();
    std::lock_guard<std::mutex> guard(checks_lock_);
    checks_.bounds.recorded(device_id);
  };
}

// Records the device at address as it described itself, with the certificate pinned to it.
void session_table::record_device(const std::string& device_id, const std::string& address,
                           const device_description& told) {
  options_.store.create_device(device_id, told.sys_info, told.alias, address, pins_.pinned(device_id));
}

// A device just confirmed at address that the store has no row of (met for the
// first time, whatever path its session comes by) is recorded as it described
// itself in its answer, and its certificate pinned in the store with the row,
// before its session tells the page: the page lists peers from the store, and a
// stop right after must not leave the device unpinned for an impersonator to be
// believed after the restart. A recorded device's row follows what it says later.
void session_table::record_as_checked(const std::string& device_id, const std::string& address) {
  // This device asks itself (the self-test): it is no peer to record.
  if (!is_peer(device_id)) return;
  device_description told;
  {
    std::lock_guard<std::mutex> guard(checks_lock_);
    if (!checks_.descriptions.unrecorded(device_id, told)) return;
  }
  if (options_.store.acquaintance_of(device_id, "").device) return;
  within_record_bound(device_id, address, [&] {
    record_device(device_id, address, told);
    std::lock_guard<std::mutex> guard(checks_lock_);
    checks_.descriptions.recorded(device_id);
  })();
}

// Runs one check to its end, and tells its slot, or the count of late ones.
void session_table::run_check(const waiting_check& check, const std::shared_ptr<check_run>& run) {
  // What was heard of the device, and what other callers heard of it while this
  // check waited or ran, is recorded before the device is registered.
  auto record = [this, &check] {
    if (check.on_confirmed) check.on_confirmed();
    std::function<void()> joined;
    {
      std::lock_guard<std::mutex> guard(checks_lock_);
      joined = checks_.line.take_joined(check.device_id, check.address);
    }
    if (joined) joined();
  };
  try {
    if (!quitting() && !meet(check.device_id, check.address, record, check_request, check.even_in_session)) {
      std::cout << "device " << check.device_id << " not confirmed at " << check.address << std::endl;
    }
  } catch (const std::exception& error) {
    // The store could not be read now: the device is heard again later.
    std::cout << "device " << check.device_id << " not checked: " << error.what() << std::endl;
  }
  {
    std::lock_guard<std::mutex> guard(checks_lock_);
    checks_.line.finished(check.device_id, check.address);
    run->ended = true;
    if (run->late) --checks_.late;
  }
  check_ended_.notify_all();
}

// One check slot: runs the best waiting check until none waits, each on a thread of
// its own that it waits for only slot_hold while few checks run late. The slot's
// thread, and each check's, hold the table they belong to.
void session_table::run_checks() {
  for (;;) {
    auto check = std::make_shared<waiting_check>();
    {
      std::lock_guard<std::mutex> guard(checks_lock_);
      if (quitting() || checks_.stopped) checks_.line.clear();
      if (!checks_.line.next(*check, now())) {
        --checks_.slots_taken;
        return;
      }
    }
    auto run = std::make_shared<check_run>();
    try {
      std::thread([self = shared_from_this(), check, run] { self->run_check(*check, run); }).detach();
    } catch (const std::system_error& error) {
      std::cout << "check of " << check->address << " runs in its slot: " << error.what() << std::endl;
      run_check(*check, run);
      continue;
    }
    std::unique_lock<std::mutex> guard(checks_lock_);
    if (check_ended_.wait_for(guard, slot_hold, [&] { return run->ended; })) continue;
    if (checks_.late < late_checks_at_once) {
      run->late = true;
      ++checks_.late;
      continue;
    }
    check_ended_.wait(guard, [&] { return run->ended; });
  }
}

bool session_table::register_session(const std::string& device_id, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    std::string& held = sessions_[device_id];
    if (held == address) return true;
    held = address;
    auto met = met_.try_emplace(device_id, met_device{"", registered_devices_});
    if (met.second) ++registered_devices_;
    met.first->second.address = address;
    // One device answers at one address: whoever held it before has left it, and
    // a stream of made-up ids from one address keeps one session, not thousands.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = it->second == address && it->first != device_id ? sessions_.erase(it) : std::next(it);
    }
  }
  options_.store.refresh_device(device_id);
  tell_page_peers_updated();
  options_.wake_delivery();
  // Files asked for while it was away start now, not at the engine's next round.
  options_.wake_downloads();
  return true;
}

void session_table::unregister_session(const std::string& device_id) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    sessions_.erase(device_id);
  }
  tell_page_peers_updated();
}

std::string session_table::device_ip(const std::string& device_id) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = sessions_.find(device_id);
  return it == sessions_.end() ? std::string() : it->second;
}

std::string session_table::device_at(const std::string& address) const {
  if (address.empty()) return "";
  std::lock_guard<std::mutex> lock(lock_);
  // register_session keeps at most one device at an address.
  for (const auto& [id, held] : sessions_) {
    if (held == address) return id;
  }
  return "";
}

// The first meeting of a device at address, and every later check of it there, from
// the ping to the page. What on_confirmed records (what a caller said of the device)
// runs once the device is confirmed and before it is registered.
bool session_table::meet(const std::string& device_id, const std::string& address,
                         const std::function<void()>& on_confirmed, const request_limits& limits,
                         bool even_in_session) {
  if (!settings::is_device_id(device_id) || !is_peer_address(address)) return false;
  // Known to be there: nothing to check.
  if (!even_in_session && device_ip(device_id) == address) {
    if (on_confirmed) on_confirmed();
    return true;
  }
  // Check and pin: the address is asked who it is; its answer counts only when the
  // certificate it showed is the one pinned to the id it answered with (the first
  // seen, for an id never met). What the device said of itself is kept, and its host
  // charged with it when the store does not know it.
  std::string reply;
  const std::string answered =
      identify_within(address, json::dump(Json{{"device_id", options_.own_device_id()}}), reply, limits);
  if (answered.empty()) return false;
  // Record, within the bounds of its host: what the caller heard of the device it
  // named, then what the device said of itself when the store has no row of it yet,
  // with its pin, before its session tells the page.
  if (answered == device_id && on_confirmed) on_confirmed();
  record_as_checked(answered, address);
  // Register the session, which tells the page and wakes the delivery and downloads.
  register_session(answered, address);
  return answered == device_id;
}

std::string session_table::identify_within(const std::string& address, const std::string& body, std::string& reply,
                                           const request_limits& limits) {
  reply.clear();
  if (!is_peer_address(address)) return "";
  peer_certificate shown;
  shown.pins = &pins_;
  reply = http_request(api_url(address, "/ping"), body, shown, limits);
  const Json answer = json::parse(reply);
  const std::string remote_id = json::get_string(answer, "remote_id");
  if (!settings::is_device_id(remote_id)) return "";
  // Never pinned anew by itself: a known device that shows another certificate is
  // not that device.
  if (!pins_.pin(remote_id, shown.shown)) {
    pins_.note_refused(remote_id, address);
    return "";
  }
  const Json& alias = json::member(answer, "alias");
  const Json& sys_info = json::member(answer, "sys_info");
  // What a device never recorded costs this run is charged to the host it answered
  // at, which keeps only so many of them.
  const bool recorded = !is_peer(remote_id) || options_.store.acquaintance_of(remote_id, "").device;
  std::vector<std::string> forgotten;
  {
    std::lock_guard<std::mutex> guard(checks_lock_);
    if (alias.is_string() && sys_info.is_string()) {
      checks_.descriptions.confirmed(remote_id, {json::string_value(sys_info), json::string_value(alias)});
    }
    forgotten = checks_.bounds.met(remote_id, host_key(address), recorded);
    for (const std::string& id : forgotten) checks_.descriptions.forget(id);
  }
  if (!forgotten.empty()) {
    std::cout << forgotten.size() << " devices never recorded forgotten: " << host_key(address)
              << " made too many" << std::endl;
  }
  forget_devices(forgotten);
  return remote_id;
}

// A check of device_id at address for a slot, within the address's budget.
void session_table::check_later(const std::string& device_id, const std::string& address,
                                std::function<void()> on_confirmed, bool connected, bool even_in_session) {
  std::function<void()> record;
  if (on_confirmed) record = within_record_bound(device_id, address, std::move(on_confirmed));
  check_queue::join_result joined = check_queue::join_result::none;
  {
    std::lock_guard<std::mutex> guard(checks_lock_);
    if (checks_.stopped) return;
    // A check of the device there is pending already: it records what this caller
    // heard, or has confirmed the device just now. Not a datagram's check of news:
    // what it would record comes from the device's own answer, once.
    if (record && !even_in_session) joined = checks_.line.join(device_id, address, record);
    if (joined == check_queue::join_result::joined) return;
    if (joined == check_queue::join_result::none) {
      // A returning device's first checks may have found its server not up yet.
      auto returning = [&] { return returning_to_its_address(device_id, address); };
      if (!checks_.line.admit(device_id, address, connected, returning, now())) return;
    }
  }
  if (joined == check_queue::join_result::confirmed) {
    record();
    return;
  }
  waiting_check check{device_id, address, {connected, false}, connected, even_in_session, std::move(record)};
  // Only what got past the address's budget costs a look into the store.
  const database::acquaintance known = options_.store.acquaintance_of(device_id, address);
  check.standing.id_known = known.device;
  check.standing.address_proven = connected || known.address || address_held(address);
  std::lock_guard<std::mutex> guard(checks_lock_);
  if (!checks_.line.push(std::move(check), now()) || checks_.slots_taken >= checks_at_once) return;
  try {
    std::thread([self = shared_from_this()] { self->run_checks(); }).detach();
    ++checks_.slots_taken;
  } catch (const std::system_error& error) {
    // The checks wait for a slot that ends; with none running they wait for the next caller.
    std::cout << "no check slot could start: " << error.what() << std::endl;
  }
}

std::string session_table::identify(const std::string& address, const std::string& body, std::string& reply) {
  return identify_within(address, body, reply, check_request);
}

void session_table::take_answer(const std::string& device_id, const std::string& address,
                                std::function<void()> record) {
  if (!is_peer(device_id) || !is_peer_address(address)) return;
  // An address asked again and again may answer with a new id each time: its host
  // spends its own new records, as when it calls.
  if (record) within_record_bound(device_id, address, std::move(record))();
  register_session(device_id, address);
}

bool session_table::confirm_session(const std::string& device_id, const std::string& address,
                                    const std::function<void()>& on_confirmed) {
  return meet(device_id, address, on_confirmed, check_request, false);
}

void session_table::confirm_session_later(const std::string& device_id, const std::string& address,
                                          std::function<void()> on_confirmed, bool connected) {
  if (!settings::is_device_id(device_id) || !is_peer_address(address)) return;
  // Heard again where it is known to be: nothing to check.
  if (device_ip(device_id) == address) {
    if (on_confirmed) within_record_bound(device_id, address, on_confirmed)();
    return;
  }
  check_later(device_id, address, std::move(on_confirmed), connected, false);
}

void session_table::heard_in_datagram(const std::string& device_id, const std::string& address,
                                      const device_description& claimed) {
  if (!settings::is_device_id(device_id) || !is_peer_address(address)) return;
  auto record_told = [this, device_id, address](const device_description& told) {
    {
      std::lock_guard<std::mutex> guard(checks_lock_);
      checks_.descriptions.recorded(device_id);
    }
    record_device(device_id, address, told);
  };
  if (device_ip(device_id) == address) {
    bool news, to_record = false;
    device_description told;
    {
      std::lock_guard<std::mutex> guard(checks_lock_);
      news = checks_.descriptions.is_news(device_id, claimed);
      if (!news) to_record = checks_.descriptions.unrecorded(device_id, told);
    }
    // Nothing to check; what the device said of itself is recorded once.
    if (!news) {
      if (to_record) within_record_bound(device_id, address, [record_told, told] { record_told(told); })();
      return;
    }
  }
  auto on_confirmed = [this, device_id, claimed, record_told] {
    device_description told;
    {
      std::lock_guard<std::mutex> guard(checks_lock_);
      checks_.descriptions.checked(device_id, claimed);
      if (!checks_.descriptions.confirmed_of(device_id, told)) return;
    }
    record_told(told);
  };
  check_later(device_id, address, std::move(on_confirmed), false, true);
}

void session_table::stop() {
  std::lock_guard<std::mutex> guard(checks_lock_);
  checks_.stopped = true;
  checks_.line.clear();
  checks_.bounds = record_bounds{};
}

std::size_t session_table::running_checks() const {
  std::lock_guard<std::mutex> guard(checks_lock_);
  return checks_.line.pending();
}

std::string session_table::request(const std::string& device_id, const std::string& endpoint,
                                   const std::string& body) {
  std::string address = device_ip(device_id);
  if (address.empty()) address = options_.store.last_address(device_id);
  if (address.empty()) return "";
  // Stored addresses came from outside; only the address form may go into the URL.
  if (!is_peer_address(address)) {
    std::cout << "not sending " << endpoint << " to " << device_id << ": no usable address" << std::endl;
    return "";
  }
  // A device never confirmed is asked who it is first, so that its
  // certificate is pinned to the id it answers with, and nothing meant for one
  // device goes to another that now holds its old address.
  if (pins_.pinned(device_id).empty() && !meet(device_id, address, {}, patient_request, false)) {
    return "";
  }
  peer_certificate check{device_id, "", address};
  check.pins = &pins_;
  std::string reply = http_request(api_url(address, endpoint), body, check);
  if (!reply.empty()) register_session(device_id, address);
  return reply;
}

std::uint64_t session_table::met_order(const std::string& device_id) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto met = met_.find(device_id);
  return met == met_.end() ? sessions::never_met : met->second.order;
}

std::map<std::string, std::uint64_t> session_table::session_addresses() const {
  std::map<std::string, std::uint64_t> held;
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [id, address] : sessions_) {
    auto met = met_.find(id);
    held[address] = met == met_.end() ? sessions::never_met : met->second.order;
  }
  return held;
}

std::vector<std::string> session_table::connected_devices() const {
  const std::string own_id = options_.own_device_id();
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& entry : sessions_) {
    if (entry.first != own_id) ids.push_back(entry.first);
  }
  return ids;
}

namespace sessions {

std::shared_ptr<session_table> session_table_of_core() { return slot_of_core().get(); }

void use_session_table(std::shared_ptr<session_table> table) {
  table = slot_of_core().exchange(std::move(table));
  // The table taken back does nothing more of its own, and goes here, outside the
  // slot's lock, unless a check still holds it.
  if (table) table->stop();
  table.reset();
}

namespace {

// The core's table for one call, or null (logged) when the core has none.
std::shared_ptr<session_table> core_table(const char* what) {
  auto table = session_table_of_core();
  if (!table) std::cout << "no session table: " << what << " is dropped" << std::endl;
  return table;
}

}  // namespace

bool register_session(const std::string& device_id, const std::string& address) {
  const auto table = core_table("a session");
  return table ? table->register_session(device_id, address) : true;
}

void unregister_session(const std::string& device_id) {
  if (const auto table = core_table("the end of a session")) table->unregister_session(device_id);
}

std::string device_ip(const std::string& device_id) {
  const auto table = core_table("the look-up of a session");
  return table ? table->device_ip(device_id) : "";
}

std::string device_at(const std::string& address) {
  const auto table = core_table("the look-up of an address");
  return table ? table->device_at(address) : "";
}

std::string request(const std::string& device_id, const std::string& endpoint, const std::string& body) {
  const auto table = core_table("a request to a peer");
  return table ? table->request(device_id, endpoint, body) : "";
}

std::string identify(const std::string& address, const std::string& body, std::string& reply) {
  reply.clear();
  const auto table = core_table("a ping");
  return table ? table->identify(address, body, reply) : "";
}

void take_answer(const std::string& device_id, const std::string& address, std::function<void()> record) {
  const auto table = core_table("an answer");
  if (table) table->take_answer(device_id, address, std::move(record));
}

bool confirm_session(const std::string& device_id, const std::string& address,
                     const std::function<void()>& on_confirmed) {
  const auto table = core_table("a check");
  return table && table->confirm_session(device_id, address, on_confirmed);
}

void confirm_session_later(const std::string& device_id, const std::string& address,
                           std::function<void()> on_confirmed, bool connected) {
  if (const auto table = core_table("a check")) {
    table->confirm_session_later(device_id, address, std::move(on_confirmed), connected);
  }
}

void heard_in_datagram(const std::string& device_id, const std::string& address, const device_description& claimed) {
  if (const auto table = core_table("a datagram's check")) table->heard_in_datagram(device_id, address, claimed);
}

std::size_t running_checks() {
  const auto table = session_table_of_core();
  return table ? table->running_checks() : 0;
}

std::uint64_t met_order(const std::string& device_id) {
  const auto table = session_table_of_core();
  return table ? table->met_order(device_id) : never_met;
}

std::map<std::string, std::uint64_t> session_addresses() {
  const auto table = core_table("the list of session addresses");
  return table ? table->session_addresses() : std::map<std::string, std::uint64_t>{};
}

std::vector<std::string> connected_devices() {
  const auto table = core_table("the list of connected devices");
  return table ? table->connected_devices() : std::vector<std::string>{};
}

}  // namespace sessions
}  // namespace quorlin
