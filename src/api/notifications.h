#pragma once
// Notifications between devices: one raised here goes to every connected peer,
// and one from a peer is shown on the page and the desktop.

#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace api {

// "/add_notification" (local callers only): queues {"description", "device_alias",
// "device_id", "title"} with this device's id and alias for every connected device,
// and answers at once.
std::string add_notification(Json msg, std::string caller);

// "/mirror_notification" (peers too): pushes {"action": "mirror_notification",
// "alias", "description", "title"} to the page and shows a desktop notification
// titled with the alias that reads "App: " + title, a line feed and the description.
std::string mirror_notification(Json msg, std::string caller);

}  // namespace api
}  // namespace quorlin
