#include "net/sessions.h"

#include <iostream>
#include <mutex>
#include <unordered_map>

#include "engine/delivery.h"
#include "foundation/json.h"
#include "net/http_client.h"
#include "net/peer_address.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/settings.h"

namespace quorlin {
namespace sessions {

std::mutex mutex_sessions;
// Used by server, discovery, delivery and download threads until the process ends,
// so never destroyed.
std::unordered_map<std::string, std::string>& data_sessions =
    *new std::unordered_map<std::string, std::string>;

namespace {

void tell_page_peers_updated() { platform::to_native(json::dump(Json{{"action", "peers_updated"}})); }

}  // namespace

bool register_session(const std::string& device_id, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mutex_sessions);
    std::string& held = data_sessions[device_id];
    if (held == address) return true;
    held = address;
  }
  database::refresh_device(device_id);
  tell_page_peers_updated();
  trigger_send_unsent_chats();
  return true;
}

void unregister_session(const std::string& device_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_sessions);
    data_sessions.erase(device_id);
  }
  tell_page_peers_updated();
}

std::string device_ip(const std::string& device_id) {
  std::lock_guard<std::mutex> lock(mutex_sessions);
  auto it = data_sessions.find(device_id);
  return it == data_sessions.end() ? std::string() : it->second;
}

std::string request(const std::string& device_id, const std::string& endpoint, const std::string& body) {
  std::string address = device_ip(device_id);
  if (address.empty()) address = database::get_last_ip_for_device(device_id);
  if (address.empty()) return "";
  // Stored addresses came from outside; only the address form may go into the URL.
  if (!is_peer_address(address)) {
    std::cout << "not sending " << endpoint << " to " << device_id << ": no usable address" << std::endl;
    return "";
  }
  std::string reply = http_request("https://" + address + ":45001/api/v1" + endpoint, body);
  if (!reply.empty()) register_session(device_id, address);
  return reply;
}

std::vector<std::string> connected_devices() {
  const std::string own_id = settings::get_deviceid();
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> lock(mutex_sessions);
  for (const auto& entry : data_sessions) {
    if (entry.first != own_id) ids.push_back(entry.first);
  }
  return ids;
}

}  // namespace sessions
}  // namespace quorlin
