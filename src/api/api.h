#pragma once
// The one entry into the JSON API, shared by the page's bridge, both HTTP servers,
// the program's own upload threads and the self-test.

#include <string>

#include "foundation/hook.h"

namespace quorlin {
namespace api {

// Answers one API request. path is the endpoint ("/ping"), body the JSON text as
// received (may be empty), caller the caller tag: "from_ui", "test" or the caller's
// peer_address. Returns the reply text; never throws. A peer (any caller that is not
// local) reaches only the endpoints that devices call on each other.
std::string request(std::string path, std::string body, std::string caller);

// The self-test run that "/run_tests" starts, handed over at start-up by the
// self-test, a floor above.
inline hook<void()> run_self_test{"the self-test"};

// Hands the floors below what they set off in the API: the dispatcher to the
// servers, the wait for accepted chats and notices to the stop; theirs first
// (quorlin::hand_over_hooks). Called once at start-up, before the core runs; the
// self-test's hand-over calls it first.
void hand_over_hooks();

}  // namespace api
}  // namespace quorlin
