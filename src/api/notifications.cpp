#include "api/notifications.h"

#include "api/reply.h"
#include "engine/notifications.h"
#include "platform/platform.h"
#include "store/settings.h"

namespace quorlin {
namespace api {

std::string add_notification(Json msg, std::string) {
  const std::string& title = json::get_string(msg, "title");
  const std::string& description = json::get_string(msg, "description");
  const std::string id = settings::get_deviceid();
  const std::string alias = settings::get_alias();
  dispatch_notification(
      Json{{"description", description}, {"device_alias", alias}, {"device_id", id}, {"title", title}});
  return success_reply();
}

std::string mirror_notification(Json msg, std::string) {
  const std::string& title = json::get_string(msg, "title");
  const std::string& description = json::get_string(msg, "description");
  const std::string& alias = json::get_string(msg, "device_alias");
  platform::to_native(json::dump(
      Json{{"action", "mirror_notification"}, {"alias", alias}, {"description", description}, {"title", title}}));
  platform::show_alert(alias, "App: " + title + "\n" + description);
  return success_reply();
}

}  // namespace api
}  // namespace quorlin
