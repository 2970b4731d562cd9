// The session table.
#include "net/sessions.h"

namespace quorlin {
namespace sessions {

std::mutex mutex_sessions;
// Never destroyed: threads may look peers up while the process ends.
std::unordered_map<std::string, std::string>& data_sessions =
    *new std::unordered_map<std::string, std::string>;

std::string device_ip(const std::string& device_id) {
  std::lock_guard<std::mutex> lock(mutex_sessions);
  auto found = data_sessions.find(device_id);
  return found == data_sessions.end() ? std::string() : found->second;
}

}  // namespace sessions
}  // namespace quorlin
