/*
 * Serves the user's requests about devices: reads text fields from the request, passes them to the
 * store or the settings, and builds the reply. Nothing is cached here, so get_device_info asks the
 * settings and the platform afresh on each call. A rename is written to the settings before other
 * code is told of it.
 */
#include "api/devices.h"

#include "api/reply.h"
#include "engine/discovery.h"
#include "foundation/text.h"
#include "net/peer_address.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/settings.h"

namespace quorlin {
namespace api {

std::string create_device(Json msg, std::string caller) {
  const std::string id = string_utils::trim(json::get_string(msg, "id"));
  const std::string alias = string_utils::trim(json::get_string(msg, "alias"));
  const std::string sys_info = string_utils::trim(json::get_string(msg, "sys_info"));
  // The first empty field decides the error, and the checks precede the store call, so a refused
  // request records nothing.
  if (id.empty()) return error_reply("empty_id");
  if (alias.empty()) return error_reply("empty_alias");
  if (sys_info.empty()) return error_reply("empty_sys_info");
  // A tag such as "from_ui" is no place to reach the device at.
  database::create_device(id, sys_info, alias, is_peer_address(caller) ? caller : std::string());
  return success_reply();
}

// The reply holds the hotspot password; request() leaves it out of the log by matching this
// endpoint's path.
std::string get_device_info(Json, std::string) {
  return json::dump(Json{{"alias", settings::get_alias()},
                         {"app_version", settings::get_version()},
                         {"downloads_folder", settings::get_downloads_folder()},
                         {"has_hotspot_feature", platform::has_hotspot_feature()},
                         {"hotspot_is_running", platform::hotspot_is_running()},
                         {"hotspot_password", platform::hotspot_password()},
                         {"hotspot_ssid", platform::hotspot_ssid()},
                         {"id", settings::get_deviceid()},
                         {"os", platform::os()},
                         {"ssid", platform::ssid()},
                         {"status", "success"},
                         {"sys_info", platform::human_readable_sysinfo()}});
}

std::string get_recently_changed_devices(Json msg, std::string) {
  // Sent back as read, not moved forward: asked with "1500", the reply says "1500" again, whatever
  // devices it lists.
  const std::uint64_t since = to_u64(json::get_string(msg, "last_pull_devices"));
  return json::dump(Json{{"devices", database::get_new_devices(since)},
                         {"last_pull_devices", std::to_string(since)},
                         {"status", "success"}});
}

std::string new_settings(Json msg, std::string) {
  const std::string& alias = json::get_string(msg, "alias");
  if (alias.empty()) return success_reply();
  const std::string before = settings::get_alias();
  settings::set_alias(alias);
  // Compares the alias read back, so what was really stored decides: setting "Desk" over "Desk"
  // announces nothing.
  if (settings::get_alias() != before) announce_new_alias();
  return success_reply();
}

}  // namespace api
}  // namespace quorlin
