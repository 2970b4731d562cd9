#pragma once
// Device records: one row per peer in the devices table.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace quorlin {
namespace database {

// Records a peer that was just met. The row is (re)written only when the alias
// or the address differs from the stored one; a rewrite keeps the row's chat
// summary and unread count. Failures are logged, not reported.
void create_device(const std::string& device_id, const std::string& sysinfo, const std::string& alias,
                   const std::string& address);

// Removes the peer's row; its chats and transfers stay.
void delete_device(const std::string& device_id);

// Stamps the peer's row with the current time; no row is created.
void refresh_device(const std::string& device_id);
// Zeroes the peer's unread count and stamps its row. Throws SQLite::Exception.
void clear_unread(const std::string& device_id);
// Sum of all unread counts (0 for no rows). Throws SQLite::Exception.
int sum_unread();
// The address last stored for the peer, or "". Throws SQLite::Exception.
std::string get_last_ip_for_device(const std::string& device_id);
// What the store knows of a device heard at an address: whether it has the device's
// row, and whether some device's last address is that address. Failures are
// logged and read as unknown.
struct acquaintance {
  bool device = false;
  bool address = false;
};
acquaintance acquaintance_of(const std::string& device_id, const std::string& address);

// Distinct non-empty stored addresses, most recently updated first, at most 10.
std::vector<std::string> get_old_ips();

// The peers whose rows changed after `since` (every peer for 0) as
// device_record objects: "id", "alias", "sys_info", "date_updated",
// "last_message", "date_last_message", "unread", and "ip", the address of the
// peer's live session ("" without one), never the stored one.
// Throws SQLite::Exception.
std::vector<Json> get_new_devices(uint64_t since);
// One peer as a device_summary ("id", "alias", "sys_info", "date_updated",
// "ip"), or null when it has no row. Throws SQLite::Exception.
Json get_device(const std::string& device_id);

}  // namespace database
}  // namespace quorlin
