#pragma once
// The operating-system layer: everything the core asks of the machine it runs on.
// Each group below is implemented in its own file of this folder.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorlin {
namespace platform {

// ---------------------------------------------------------------------------
// Storage locations and file paths (folders.cpp)
//
// Both folders are private to the user (mode 0700, created with their parents
// on every call) and their paths end with "/", so callers append file names.
// A folder that cannot be created is not reported: the caller's later attempt
// to open a file there fails and is handled by that caller.

// $XDG_DATA_HOME (or ~/.local/share), then the application's identifier, then "/".
// Holds the store file and the TLS identity.
std::string data_folder();
// $XDG_CACHE_HOME (or ~/.cache), then "Quorlin/". Holds the thumbnail cache.
std::string temp_folder();
// Size in bytes of what is at path; 0 when nothing is there (or it cannot be read).
int64_t file_size(const std::string& path);
// Free bytes of the file system that holds path; 0 when it cannot be queried.
uint64_t free_disk_space(const std::string& path);

// ---------------------------------------------------------------------------
// System description (sysinfo.cpp)

// The platform tag peers and the page see: "linux".
std::string os();
// "Linux ", the distribution's name and version, " / ", the machine's model.
// Computed once per process; never empty, never holds "|" or a line break.
std::string human_readable_sysinfo();
// The description built from its two readings (exposed so its form can be checked).
std::string describe_system(const std::string& distribution, const std::string& model);
// Login name: $USERNAME, else $USER, else "unknown".
std::string username();
// The user's full name from the account database, or the login name.
std::string full_os_username();

// ---------------------------------------------------------------------------
// Events to the page (native_sink.cpp)
//
// to_native hands a ui_event (the text of a JSON object with an "action"
// member) to whoever shows the page. The shell installs its bridge at start-up;
// until then, and in tests, the default sink keeps the events so they can be
// read back. Callable from any thread; never call it while holding the
// settings or the store lock.

using NativeSink = std::function<void(const std::string& ui_event)>;

void to_native(const std::string& ui_event);
// Replaces the sink; an empty function restores the default, recording one.
void install_native_sink(NativeSink sink);
// Events the default sink kept, oldest first (at most the last 1000).
std::vector<std::string> recorded_native_events();
void clear_recorded_native_events();

// ---------------------------------------------------------------------------
// The main window (wake_up.cpp)
//
// Only the shell owns a window: it installs a hook that shows, raises,
// activates and restores it on the GUI thread. Without a hook (no window yet,
// or no shell at all) wake_up_app does nothing. Callable from any thread.

using WakeUpHook = std::function<void()>;

void wake_up_app();
// Replaces the hook; an empty function leaves wake_up_app doing nothing.
void install_wake_up_hook(WakeUpHook hook);

}  // namespace platform
}  // namespace quorlin

namespace quorlin {
namespace platform {

// ---------------------------------------------------------------------------
// Network interfaces (interfaces.cpp)
//
// Enumerated afresh on each call; an unchanged network gives equal lists.

// IPv4 broadcast address of every running, broadcast-capable, non-loopback
// interface, in interface order, duplicates kept.
std::vector<std::string> get_broadcast_addresses();
// Every address of every running non-loopback interface except 127.0.0.1 and ::1;
// IPv6 addresses with a scope carry their "%" zone.
std::vector<std::string> get_local_ips();

// ---------------------------------------------------------------------------
// Wi-Fi identity and hotspot operations (wifi.cpp)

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

// ---------------------------------------------------------------------------
// Desktop integration (desktop.cpp)
//
// Nothing here waits on the desktop: without a bus or a service the call does
// nothing, at once.

// Desktop notification; returns at once, always true; callable from any thread.
bool show_alert(const std::string& title, const std::string& text);
// Count on the application's launcher icon; "" clears it.
void update_badge(const std::string& text);
// Adds (true) or removes (false) the program among those started at login.
void run_on_startup(bool enable);
// Each acts only on an absolute path where something exists and never waits. The
// result says what is known at once: handed to the desktop, nothing there, or no
// opener to start. An opener that ends in a failure later (no program for the
// item, no file manager) tells the page {"action": "open_failed", "path": path,
// "what": "show" or "open", "reason": "refused"}.
enum class desktop_outcome { handed_over, not_found, no_opener };
desktop_outcome show_file_in_system_file_browser(const std::string& path);
desktop_outcome open_file(const std::string& path);
desktop_outcome open_folder(const std::string& path);
// The reason word of an outcome other than handed_over ("not_found", "no_opener").
const char* desktop_failure(desktop_outcome outcome);
// Hands a link (already checked as one that may leave the page) to the desktop's
// opener, started as for a file; false when the opener could not be started.
bool open_link(const std::string& link);

// ---------------------------------------------------------------------------
// Location tracking (location.cpp)

// (longitude, latitude) in degrees; (0, 0) while no position is known.
std::pair<double, double> gps_coordinates();
void init_location_tracking();

}  // namespace platform
}  // namespace quorlin

// ---------------------------------------------------------------------------
// Thumbnails (thumbnails.cpp)

namespace quorlin {
namespace platform {

// The path of a copy of the picture at path scaled to 400 pixels wide, cached
// in temp_folder() + "zelk_thumbnails/" as "<size in bytes>_<file name>" and
// used whenever it exists. Gives path unchanged when nothing stands there, and
// the cache path even when no thumbnail could be made (then nothing stands
// there, and the next call tries again). A cache file appears whole or not at all.
std::string create_thumbnail(const std::string& path);

}  // namespace platform
}  // namespace quorlin
