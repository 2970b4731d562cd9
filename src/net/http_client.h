#pragma once
// The one blocking call through which this device asks other devices, and the
// online service, for anything.

#include <chrono>
#include <string>

#include "net/certificate_pins.h"

namespace quorlin {

// How long one request may take: to connect, the TLS handshake included, and in all.
struct request_limits {
  std::chrono::seconds connect;
  std::chrono::seconds overall;
};

// Chats, offers, notices and the online service: a peer busy with a large transfer,
// or a laptop waking its network, may be slow to take a connection and still be there.
constexpr request_limits patient_request{std::chrono::seconds(30), std::chrono::seconds(30)};

// A discovery check: a device that is there connects and answers a ping within
// moments, and one that does not must not hold a check slot for long.
constexpr request_limits check_request{std::chrono::seconds(2), std::chrono::seconds(5)};

// Sends one request and waits for its whole reply: a GET when body is empty (with
// "Content-Length: 0"), else a POST of body, both with "Content-Type:
// application/json". Returns the reply's body whatever its status, or "" when no
// complete reply came: no connection, a refused certificate, more than the limits
// allow (patient_request unless given), or the process quitting (seen within half a
// second).
//
// Requests go only to a peer_address host ("http://" without TLS, "https://" with
// the peer's certificate held to its pin) or, over "https://" alone, to a named
// host: the online service, whose certificate must verify against the system's
// authorities and match its host name. Any other URL sends nothing.
std::string http_request(const std::string& url, const std::string& body);

// The same, where a peer's certificate must be the one pinned to check.device_id
// (any, when that is "" or has no pin yet); check.shown receives the digest of the
// certificate the peer showed ("" when no handshake completed).
std::string http_request(const std::string& url, const std::string& body, peer_certificate& check,
                         const request_limits& limits = patient_request);

}  // namespace quorlin
