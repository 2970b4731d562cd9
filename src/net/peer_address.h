#pragma once
// The text form in which a peer's address is kept, passed to the API as the caller
// tag and put into URLs between "https://" and ":45001": a dotted IPv4 address, or a
// lower-case IPv6 address without zone inside square brackets.

#include <string>

namespace quorlin {

// Turns the numeric text of a socket's remote address (no port) into that form: the
// zone is dropped, letters are lowered, an IPv4-mapped IPv6 address becomes plain
// dotted IPv4, and any other IPv6 address is bracketed.
std::string peer_address(const std::string& ip_text);

// True when text is an address in that form and nothing else, so that it can be
// stored and later put into a URL without changing what the URL names.
bool is_peer_address(const std::string& text);

// True for a loopback address in that form: 127.x.y.z or the bracketed IPv6 loopback.
bool is_loopback_address(const std::string& text);

// The host that an address in that form belongs to, where a host's devices count as
// one: an IPv4 address itself; an IPv6 address by its /64 network ("[fd00:200::]/64"),
// since one host may take as many addresses of its network as it likes. Any other
// text is its own key.
std::string host_key(const std::string& address);

}  // namespace quorlin
