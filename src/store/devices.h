#pragma once
// Device records: one row per peer in the devices table.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/hook.h"
#include "foundation/json.h"

namespace quorlin {
namespace database {

// A device record keeps, and device lists send, at most this many characters of
// the last message: a preview, not the chat.
constexpr std::size_t last_message_preview = 200;

// A device's live session address ("" without one): the session table's lookup,
// handed over at start-up. The device listings call it under the store lock.
inline hook<std::string(const std::string& device_id)> session_address{"the session addresses of device records"};

// Records a peer that was just met at address, showing the certificate whose digest
// is given ("" where no certificate was asked for). The row is (re)written only when
// the alias, the system description, the address or the digest differs from the
// stored one; a rewrite keeps the row's chat summary and unread count. A known
// device's new alias or system tells the page "peers_updated" (after the store lock
// is released), as does the first row of a device that holds a session already; a
// new address, and a first row made before the session, are told by the session. A
// device with a pinned digest keeps it, and its row keeps its address unless
// certificate is that digest: only the device itself moves it. A device without one
// is pinned to the given one, in the same write as its row. Pins are kept apart from
// the rows and outlive them: neither the purge of old rows nor delete_device forgets
// one. Failures are logged, not reported.
void create_device(const std::string& device_id, const std::string& sysinfo, const std::string& alias,
                   const std::string& address, const std::string& certificate = "");

// The digest of the certificate the peer was first confirmed with, or "" when none
// is pinned to it, whether or not it still has a row. Throws SQLite::Exception.
std::string get_device_certificate(const std::string& device_id);
// Pins digest to a peer that has a row and no pinned digest yet; a peer pinned
// already and a peer without a row are left as they are. Throws SQLite::Exception.
void keep_device_certificate(const std::string& device_id, const std::string& digest);

// Removes the peer's row; its chats, transfers and pinned digest stay.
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
// "last_message" (at most last_message_preview characters), "date_last_message",
// "unread", and "ip", the address of the peer's live session ("" without one),
// never the stored one; and "last_transfer", the id of the latest download from
// the peer (or upload to it) when the last message is only that files came (or
// went), so that the page can tell how that transfer stands.
// Throws SQLite::Exception.
std::vector<Json> get_new_devices(uint64_t since);
// One peer as a device_summary ("id", "alias", "sys_info", "date_updated",
// "ip"), or null when it has no row. Throws SQLite::Exception.
Json get_device(const std::string& device_id);

}  // namespace database
}  // namespace quorlin
