#pragma once
// The table of peers reachable now: device id to the address of its live session.

#include <mutex>
#include <string>
#include <unordered_map>

namespace quorlin {
namespace sessions {

// Guards data_sessions. A leaf lock: nothing else is locked or called while it
// is held (the store's device listings take it inside the store lock).
extern std::mutex mutex_sessions;
// Device id to its peer_address (dotted IPv4 or bracketed IPv6), one entry per live session.
extern std::unordered_map<std::string, std::string>& data_sessions;

// The address of the device's live session, or "" when it has none. Only reads.
std::string device_ip(const std::string& device_id);

}  // namespace sessions
}  // namespace quorlin
