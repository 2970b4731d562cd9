#pragma once
// The one entry into the JSON API, shared by the page's bridge, both HTTP servers,
// the program's own upload threads and the self-test.

#include <string>

namespace quorlin {
namespace api {

// Answers one API request. path is the endpoint ("/ping"), body the JSON text as
// received (may be empty), caller the caller tag: "from_ui", "test" or the caller's
// peer_address. Returns the reply text; never throws. A peer (any caller that is not
// local) reaches only the endpoints that devices call on each other.
std::string request(std::string path, std::string body, std::string caller);

}  // namespace api
}  // namespace quorlin
