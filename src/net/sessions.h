#pragma once
// The peers that can be reached now, each with the address at which it was last
// heard. Lives in memory only; the store keeps each device's last address across runs.
// Every operation may be called from any thread. The table's lock is a leaf lock: it
// is never held while the store, the page, a peer or another thread is called.

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorlin {
namespace sessions {

// Guards data_sessions (the store's device listings take it inside the store lock).
extern std::mutex mutex_sessions;
// Device id to its peer_address, one entry per live session.
extern std::unordered_map<std::string, std::string>& data_sessions;

// Records that the device was heard at address (a peer_address). When that is new
// or another address than the one held, the device's update time is refreshed in the
// store, the page is told "peers_updated" and the unsent-chats delivery is woken.
// Always true.
bool register_session(const std::string& device_id, const std::string& address);

// Forgets the device's session and tells the page "peers_updated" (also when there
// was none).
void unregister_session(const std::string& device_id);

// The device's session address, or "" when it has no session.
std::string device_ip(const std::string& device_id);

// Posts body (GET when empty) to endpoint ("/ping") of the device's API, at its
// session address or else at its last stored address, and returns the reply body;
// "" when the device has no usable address or did not answer. An answer
// re-registers the device at the address used.
std::string request(const std::string& device_id, const std::string& endpoint, const std::string& body);

// Ids of the devices with a session, this device's own id left out; no order.
std::vector<std::string> connected_devices();

}  // namespace sessions
}  // namespace quorlin
