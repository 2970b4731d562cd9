#pragma once
// Settings as key and value texts in the config table, and the purge of old rows.
//
// Each operation comes in a form that takes the store lock when `lock` is true
// (every caller passes true) and an `_impl` form for callers that already hold
// mutex_db. An absent key and a key stored with "" read alike.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace quorlin {
namespace database {

// Stores value under key, replacing any earlier value. Failures are logged, not reported.
void set_config(const std::string& key, const std::string& value, bool lock);
void set_config_impl(const std::string& key, const std::string& value);

// The value stored under key, or "". A failed query reads as ""; only a store
// that cannot be opened throws SQLite::Exception.
std::string get_config(const std::string& key, bool lock);
std::string get_config_impl(const std::string& key);

// Like get_config, but any failed read throws SQLite::Exception, for callers
// that must tell "nothing stored" from "could not read" (the device id).
std::string read_config(const std::string& key, bool lock);

// Removes the key's row. A failed statement is logged; a store that cannot be opened throws.
void delete_config(const std::string& key, bool lock);
void delete_config_impl(const std::string& key);

// Deletes the transfer, chat, device and usage-event rows dated more than 48
// hours before now. Returns every deleted file to receive, {"filename", "id"}: a
// temporary file that any of them left can never be continued.
// Failures reach the caller as SQLite::Exception.
std::vector<Json> purge_old_data();
// The same with a given cut-off: rows dated strictly before it go, rows at it stay.
std::vector<Json> purge_old_data_before(uint64_t cutoff);

}  // namespace database
}  // namespace quorlin
