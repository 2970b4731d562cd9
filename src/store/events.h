#pragma once
// The usage-event log: events (a chat, files offered or sent, a new device id)
// kept in the store until the usage-event sender has posted them.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace quorlin {
namespace events {

// Each builds one usage_event ("os", "device_id", "version", "date_created",
// "event" and, for files, "number_of_files", "size_of_files", "mime_type")
// and logs it. They take the store lock: never call them while holding it.
void log_chat_event();
void log_filedownload_event(uint64_t number_of_files, uint64_t size_of_files, const std::string& mime_type);
void log_fileupload_event(uint64_t number_of_files, uint64_t size_of_files, const std::string& mime_type);
void log_newdevice_event();

}  // namespace events

namespace database {

// Appends the event, keyed by its 13-digit "date_created"; an event without one
// is not stored. A failed insert is logged.
void log_event(const Json& event);

// Drops the events at or before the watermark, then returns the next ones
// (at most 100, oldest first). Rows whose text does not parse are left out;
// failed statements are logged and give what was read so far. Only a store
// that cannot be opened throws SQLite::Exception.
std::vector<Json> get_unsent_events(uint64_t watermark);

}  // namespace database
}  // namespace quorlin
