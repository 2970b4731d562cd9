#pragma once
// The one blocking call through which this device asks other devices, and the
// online service, for anything.

#include <string>

#include "net/certificate_pins.h"

namespace quorlin {

// Sends one request and waits for its whole reply: a GET when body is empty (with
// "Content-Length: 0"), else a POST of body, both with "Content-Type:
// application/json". Returns the reply's body whatever its status, or "" when no
// complete reply came: no connection, a refused certificate, more than about 30
// seconds, or the process quitting (seen within half a second).
//
// Requests go only to a peer_address host ("http://" without TLS, "https://" with
// the peer's certificate held to its pin) or, over "https://" alone, to a named
// host: the online service, whose certificate must verify against the system's
// authorities and match its host name. Any other URL sends nothing.
std::string http_request(const std::string& url, const std::string& body);

// The same, where a peer's certificate must be the one pinned to check.device_id
// (any, when that is "" or has no pin yet); check.shown receives the digest of the
// certificate the peer showed ("" when no handshake completed).
std::string http_request(const std::string& url, const std::string& body, peer_certificate& check);

}  // namespace quorlin
