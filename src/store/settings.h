#pragma once
// The device's identity and user settings: its permanent id, its alias, its
// downloads folder, kept in the config table and served from memory.
//
// Lock order: _lock_settings, then the store lock. A thread that holds the
// store lock may call get_deviceid and get_downloads_folder only after start-up
// has read them once (they then no longer reach the store); it never reads the alias.

#include <mutex>
#include <string>

namespace quorlin {
namespace settings {

// The settings lock: guards the alias held in memory.
extern std::mutex _lock_settings;

// The device id: 64 lowercase hexadecimal characters, made once (the digest of
// random_uuid()) and kept under "userid"; a new one is logged as a "new_device"
// usage event. A stored id that cannot be read is never replaced: the read's
// SQLite::Exception reaches the caller and the next call tries again.
std::string get_deviceid();

// The alias, trimmed of blanks; on first use the stored one, or a random name
// that is stored and announced ("device_updated") when none is stored. A failed
// read of the store throws SQLite::Exception and stores nothing.
std::string get_alias();
// Stores the alias trimmed of blanks (nothing else is refused or changed) and
// announces it with "device_updated" once the settings lock is released.
void set_alias(const std::string& alias);

// The folder chosen for received files; "" stands for the automatic choice.
// Read from the store once per process.
std::string get_downloads_folder();
// Stores the folder unchanged and announces it with "device_updated".
void set_downloads_folder(const std::string& folder);

// Incoming files are always queued for download at once; the flag is ignored.
bool automatic_downloads();
void set_automatic_downloads(bool enabled);

// The application's version, "4.0.150".
std::string get_version();

// True for 64 lowercase hexadecimal characters, the form of every device id.
bool is_device_id(const std::string& text);
// True for a device id in that form other than this device's own: what a peer
// may present as its id (datagrams, pings, chats).
bool is_peer_device_id(const std::string& text);

// Tests only: forgets what is held in memory, so the next calls read the store again.
void reset_for_tests();

}  // namespace settings
}  // namespace quorlin
