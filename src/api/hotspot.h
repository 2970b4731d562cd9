#pragma once
// The hotspot and Wi-Fi operations for the page, and the password of this
// device's hotspot. Local callers only.

#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace api {

// "/start_hotspot", "/stop_hotspot": {"activated": what the platform's start or
// stop returned (a boolean), "status": "success"}.
std::string start_hotspot(Json msg, std::string caller);
std::string stop_hotspot(Json msg, std::string caller);

// "/scan_wifi", "/join_zelk_network": {"status": "success"} and nothing else.
std::string scan_wifi(Json msg, std::string caller);
std::string join_zelk_network(Json msg, std::string caller);

// "/get_hotspot_password": {"password": the first 8 hexadecimal characters of the
// digest of "ZelkWiFi-" + alias (every space removed) + this device's salt}. The
// salt (config key "hotspot_password_salt") is made on first use from 14 random
// digits and lower-case letters and kept; it never leaves this file otherwise.
std::string get_hotspot_password(Json msg, std::string caller);

}  // namespace api
}  // namespace quorlin
