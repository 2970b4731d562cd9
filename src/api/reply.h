#pragma once
// What every endpoint handler shares: its signature, the reply texts and how numbers
// that travel as decimal text are read.

#include <cstdint>
#include <string>

#include "foundation/json.h"
#include "foundation/text.h"

namespace quorlin {
namespace api {

// A handler gets its own copy of the parsed body and of the caller tag.
using handler = std::string (*)(Json msg, std::string caller);
// A handler of a body that may be too long to hold parsed whole gets the text itself.
using text_handler = std::string (*)(std::string body, std::string caller);

// {"status": "success"}
std::string success_reply();
// {"error_code": code, "status": "error"}
std::string error_reply(const std::string& code);
// {"endpoint": path, "error_code": "unknown_endpoint", "status": "error"}
std::string unknown_endpoint_reply(const std::string& path);

// True for a request of this device itself: the page and the program ("from_ui"), the
// self-test ("test") or a loopback address. Any other caller is a peer.
bool is_local(const std::string& caller);

// Decimal text as an unsigned 64-bit number, 0 for anything else (see foundation/text.h).
using string_utils::to_u64;

}  // namespace api
}  // namespace quorlin
