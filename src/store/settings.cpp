// Device identity and user settings.
#include "store/settings.h"

#include <atomic>

#include "foundation/aliases.h"
#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "platform/platform.h"
#include "store/config.h"
#include "store/events.h"

namespace quorlin {
namespace settings {

std::mutex _lock_settings;

namespace {

// Guarded by _lock_settings.
std::string& alias_pro() {
  static auto* alias = new std::string;
  return *alias;
}

// The id: filled once under id_mutex (taken before the store lock), then read
// without a lock once id_known is set.
std::mutex id_mutex;
std::atomic<bool> id_known{false};
std::string& device_id() {
  static auto* id = new std::string;
  return *id;
}

// The downloads folder: a leaf lock held only while the flag and text are
// touched, so readers inside a store operation never wait in a cycle.
std::mutex folder_mutex;
bool folder_first_time = true;
uint64_t folder_version = 0;  // bumped by every set, so a slower first read does not undo it
std::string& cache_downloads_folder() {
  static auto* folder = new std::string;
  return *folder;
}

void push_device_updated() { platform::to_native(json::dump(Json{{"action", "device_updated"}})); }

// Trims, holds and stores the alias; the caller holds _lock_settings.
void store_alias_locked(const std::string& alias) {
  alias_pro() = string_utils::trim(alias);
  database::set_config("alias_pro", alias_pro(), true);
}

}  // namespace

std::string get_deviceid() {
  if (id_known.load(std::memory_order_acquire)) return device_id();
  bool made = false;
  {
    std::lock_guard<std::mutex> lock(id_mutex);
    if (!id_known.load(std::memory_order_relaxed)) {
      // A failed read throws: a stored id must never be replaced because it could not be read.
      std::string stored = database::read_config("userid", true);
      if (stored.size() == 64) {
        device_id() = stored;
      } else {
        device_id() = string_utils::hash(string_utils::random_uuid());
        database::set_config("userid", device_id(), true);
        made = true;
      }
      id_known.store(true, std::memory_order_release);
    }
  }
  // The event reads the id through this function again, so it is logged once the id is held.
  if (made) events::log_newdevice_event();
  return device_id();
}

std::string get_alias() {
  bool announce = false;
  std::string result;
  {
    std::lock_guard<std::mutex> lock(_lock_settings);
    // A failed read throws: a stored alias must never be replaced because it could not be read.
    if (alias_pro().empty()) alias_pro() = string_utils::trim(database::read_config("alias_pro", true));
    if (alias_pro().empty()) {
      store_alias_locked(string_utils::generate_random_name());
      announce = true;
    }
    result = alias_pro();
  }
  // Outside the lock: the page asks for the alias again while it handles the event.
  if (announce) push_device_updated();
  return result;
}

void set_alias(const std::string& alias) {
  {
    std::lock_guard<std::mutex> lock(_lock_settings);
    store_alias_locked(alias);
  }
  push_device_updated();
}

std::string get_downloads_folder() {
  uint64_t version;
  {
    std::lock_guard<std::mutex> lock(folder_mutex);
    if (!folder_first_time) return cache_downloads_folder();
    folder_first_time = false;
    version = folder_version;
  }
  std::string stored = database::get_config("downloads_folder", true);
  std::lock_guard<std::mutex> lock(folder_mutex);
  if (folder_version == version) cache_downloads_folder() = stored;
  return cache_downloads_folder();
}

void set_downloads_folder(const std::string& folder) {
  database::set_config("downloads_folder", folder, true);
  {
    std::lock_guard<std::mutex> lock(folder_mutex);
    cache_downloads_folder() = folder;
    folder_first_time = false;
    ++folder_version;
  }
  push_device_updated();
}

bool automatic_downloads() { return true; }

void set_automatic_downloads(bool) {}

std::string get_version() { return "4.0.150"; }

bool is_device_id(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_peer_device_id(const std::string& text) { return is_device_id(text) && text != get_deviceid(); }

void reset_for_tests() {
  {
    std::lock_guard<std::mutex> lock(_lock_settings);
    alias_pro().clear();
  }
  {
    std::lock_guard<std::mutex> lock(id_mutex);
    device_id().clear();
    id_known.store(false);
  }
  std::lock_guard<std::mutex> lock(folder_mutex);
  cache_downloads_folder().clear();
  folder_first_time = true;
}

}  // namespace settings
}  // namespace quorlin
