#pragma once
// Notifications between devices: one raised here goes to every connected peer,
// and one from a peer is shown on the page and the desktop.

#include <cstddef>
#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace api {

constexpr std::size_t notification_title_bytes = 256;
constexpr std::size_t notification_description_bytes = 2048;

// "/add_notification" (local callers only): queues {"description", "device_alias",
// "device_id", "title"} with this device's id and alias for every connected device,
// and answers at once.
std::string add_notification(Json msg, std::string caller);

// "/mirror_notification" (peers too): pushes {"action": "mirror_notification",
// "alias", "description", "title"} to the page and shows a desktop notification
// titled with the alias that reads "App: " + title, a line feed and the description.
// The alias is the stored one of the device whose session is at the caller's address
// (the body's "device_alias" is not read); a caller that is no such device is
// answered success and shown nothing. Title and description are cut at
// notification_title_bytes and notification_description_bytes, never inside a
// UTF-8 character.
std::string mirror_notification(Json msg, std::string caller);

}  // namespace api
}  // namespace quorlin
