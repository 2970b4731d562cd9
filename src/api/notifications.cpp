/*
 * Carries notifications both ways: add_notification hands one raised on this device to the
 * dispatcher for the peers, and mirror_notification shows one that a peer sent, on the page and on
 * the desktop. The sender's name is looked up from the caller's address through its session and
 * stored device record.
 */
#include "api/notifications.h"

#include <iostream>

#include "api/reply.h"
#include "engine/notifications.h"
#include "foundation/utf8.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/settings.h"

namespace quorlin {
namespace api {

std::string add_notification(Json msg, std::string) {
  const std::string& title = json::get_string(msg, "title");
  const std::string& description = json::get_string(msg, "description");
  const std::string id = settings::get_deviceid();
  const std::string alias = settings::get_alias();
  // Id and alias come from this device's settings; values for them in msg are ignored.
  dispatch_notification(
      Json{{"description", description}, {"device_alias", alias}, {"device_id", id}, {"title", title}});
  return success_reply();
}

std::string mirror_notification(Json msg, std::string caller) {
  // Anyone can write any name into the body: the notification is shown under the
  // name this device keeps for the device that holds the caller's address.
  const std::string device_id = sessions::device_at(caller);
  // No session and no stored record both leave device null, so one check covers them.
  const Json device = device_id.empty() ? Json() : database::get_device(device_id);
  if (device.is_null()) {
    std::cout << "notification from " << caller << " not shown: no known device there" << std::endl;
    return success_reply();
  }
  const std::string alias = json::get_string(device, "alias");
  // A title of 255 ASCII bytes followed by a two-byte character is cut to 255 bytes, not 256.
  const std::string title = utf8::prefix_bytes(json::get_string(msg, "title"), notification_title_bytes);
  const std::string description =
      utf8::prefix_bytes(json::get_string(msg, "description"), notification_description_bytes);
  platform::to_native(json::dump(
      Json{{"action", "mirror_notification"}, {"alias", alias}, {"description", description}, {"title", title}}));
  platform::show_alert(alias, "App: " + title + "\n" + description);
  return success_reply();
}

}  // namespace api
}  // namespace quorlin
