#pragma once
// The online service: one server outside the local network that takes discovery
// requests, usage events and the page's update check, all under its "/api/v1" path.
// Its base address is the one setting ZELK_SERVICE_URL; while that is empty, nothing
// is ever sent to any online service.

#include <string>

namespace quorlin {

// The service's base address ("https://host[:port][/path]", no trailing "/"), read
// from ZELK_SERVICE_URL at the first call; "" when the variable is unset or empty, or
// when it names no host whose certificate can be verified (not "https://", or an IP
// address, which requests would treat as a peer).
std::string online_service_url();

// Replaces the base address for the rest of the run (tests); the same checks apply.
void set_online_service_url(const std::string& url);

// Posts body (a JSON object's text) to the service's endpoint ("/discovery", under
// "/api/v1") and returns the reply body; "" when no base address is set or no
// complete reply came. The service's certificate chain and host name are verified
// against the system's authorities. Blocks for at most about 30 seconds.
std::string online_service_request(const std::string& endpoint, const std::string& body);

}  // namespace quorlin
