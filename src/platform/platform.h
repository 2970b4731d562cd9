#pragma once

#include <string>
#include <utility>
#include <vector>

// ---- Network identity, desktop integration and location (Linux layer) ----
namespace quorlin::platform {

// IPv4 broadcast address of every running, broadcast-capable, non-loopback
// interface, in interface order, duplicates kept; enumerated afresh on each call.
std::vector<std::string> get_broadcast_addresses();
// Every address of every running non-loopback interface except 127.0.0.1 and ::1;
// IPv6 addresses with a scope carry their "%" zone.
std::vector<std::string> get_local_ips();

// Name and access-point id of the Wi-Fi network this device is joined to, each
// at most 2 seconds old; "" when there is none.
std::string ssid();
std::string bssid();
// Pushes "update_networks" with the networks in range to the page.
void scan_wifi();

// This platform offers no hotspot of its own.
bool has_hotspot_feature();
bool start_hotspot();
bool stop_hotspot();
bool hotspot_is_running();
std::string hotspot_ssid();
std::string hotspot_password();

// Desktop notification; returns at once, always true; callable from any thread.
bool show_alert(const std::string& title, const std::string& text);
// Count on the application's launcher icon; "" clears it.
void update_badge(const std::string& text);
// Adds (true) or removes (false) the program among those started at login.
void run_on_startup(bool enable);
// Each acts only on an absolute path where something exists and never waits.
void show_file_in_system_file_browser(const std::string& path);
void open_file(const std::string& path);
void open_folder(const std::string& path);

// (longitude, latitude) in degrees; (0, 0) while no position is known.
std::pair<double, double> gps_coordinates();
void init_location_tracking();

}  // namespace quorlin::platform
