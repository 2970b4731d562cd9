#include "api/reply.h"

#include <cctype>
#include <limits>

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

bool is_local(const std::string& caller) {
  return caller == "from_ui" || caller == "test" || is_loopback_address(caller);
}

std::uint64_t to_u64(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace api
}  // namespace quorlin
