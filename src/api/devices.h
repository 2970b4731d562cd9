#pragma once
// Devices for the device's own user: recording a device, describing this device,
// listing known peers and renaming this device. Local callers only.

#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace api {

// "/create_device": stores the device "id" with "alias" and "sys_info" (each trimmed,
// none may be empty), with the caller as its last address when the caller is one.
std::string create_device(Json msg, std::string caller);

// "/get_device_info": this device's identity, Wi-Fi network, version, hotspot state
// and downloads folder.
std::string get_device_info(Json msg, std::string caller);

// "/get_recently_changed_devices": the devices updated after "last_pull_devices"
// (decimal text; every device for 0), and that stamp as read.
std::string get_recently_changed_devices(Json msg, std::string caller);

// "/new_settings": sets this device's alias when "alias" is not empty.
std::string new_settings(Json msg, std::string caller);

}  // namespace api
}  // namespace quorlin
