#include "api/presence.h"

#include <functional>
#include <utility>

#include "api/reply.h"
#include "net/certificate_pins.h"
#include "net/peer_address.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/settings.h"

namespace quorlin {
namespace api {

std::string hello_world(Json, std::string) { return success_reply(); }

std::string ping(Json msg, std::string caller) {
  const std::string& id = json::get_string(msg, "device_id");
  // Only another device's id heard at a real address is worth recording: anything
  // else would store a device that nobody can reach, or put a caller tag into a URL.
  if (settings::is_peer_device_id(id) && is_peer_address(caller)) {
    const Json& alias = json::member(msg, "alias");
    const Json& sys_info = json::member(msg, "sys_info");
    std::function<void()> record;
    if (alias.is_string() && sys_info.is_string()) {
      record = [id, caller, alias = json::string_value(alias), sys_info = json::string_value(sys_info)] {
        database::create_device(id, sys_info, alias, caller, pinned_certificate(id));
      };
    }
    // Anyone can name any id: the caller is taken to be that device once its address
    // has shown the certificate pinned to the id (a ping back, which this reply must
    // not wait for). The caller reached us over a connection: its address is real.
    sessions::confirm_session_later(id, caller, std::move(record), true);
  }
  return json::dump(Json{{"alias", settings::get_alias()},
                         {"remote_id", settings::get_deviceid()},
                         {"status", "success"},
                         {"sys_info", platform::human_readable_sysinfo()}});
}

std::string who_am_i(Json, std::string) {
  return json::dump(Json{{"alias", settings::get_alias()},
                         {"device_id", settings::get_deviceid()},
                         {"status", "success"},
                         {"sys_info", platform::human_readable_sysinfo()}});
}

std::string os(Json, std::string) {
  return json::dump(
      Json{{"os", platform::os()}, {"status", "success"}, {"version", settings::get_version()}});
}

}  // namespace api
}  // namespace quorlin
