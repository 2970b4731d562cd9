#pragma once
// The text form in which a peer's address travels: a dotted IPv4 address, or an
// IPv6 address in lower case, without zone, inside square brackets. It is put
// unchanged between "https://" and ":45001" to build a URL.

#include <string>

namespace quorlin {

// Normalises the numeric text of a socket's remote address (no port): the zone is
// dropped, letters are lowered, an IPv4-mapped IPv6 address becomes plain dotted
// IPv4, and any other IPv6 address is bracketed.
std::string peer_address(const std::string& ip_text);

// True when the text is a `peer_address`: a dotted IPv4 address, or a bracketed
// IPv6 address without zone. Only such texts are stored as a device's address and
// only such hosts are sent requests as peers.
bool is_peer_address(const std::string& text);

}  // namespace quorlin
