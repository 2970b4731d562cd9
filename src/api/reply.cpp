/*
 * Builds the shared JSON reply texts and sorts callers into local or peer by their tag alone.
 */
#include "api/reply.h"

#include "net/peer_address.h"

namespace quorlin {
namespace api {

std::string success_reply() { return json::dump(Json{{"status", "success"}}); }

std::string error_reply(const std::string& code) {
  return json::dump(Json{{"error_code", code}, {"status", "error"}});
}

std::string unknown_endpoint_reply(const std::string& path) {
  return json::dump(Json{{"endpoint", path}, {"error_code", "unknown_endpoint"}, {"status", "error"}});
}

// Both tags must match exactly, case included; any other text, even an empty one, goes to the
// address test.
bool is_local(const std::string& caller) {
  return caller == "from_ui" || caller == "test" || is_loopback_address(caller);
}

}  // namespace api
}  // namespace quorlin
