#pragma once
// The operating-system layer: everything the core asks of the machine it runs on.
// Each group below is implemented in its own file of this folder.

#include <cstdint>
#include <functional>
#include <string>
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

}  // namespace platform
}  // namespace quorlin
