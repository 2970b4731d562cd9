#pragma once
// Peers present certificates they made themselves, which no authority signed. A
// client therefore holds each peer address, for the rest of the run, to the
// certificate it presented at the first completed handshake there. The table is
// shared by every thread that talks to peers; its lock is a leaf lock.

#include <openssl/ssl.h>

#include <string>

namespace quorlin {

// Pins digest (the SHA-256 of a certificate's DER form, as text) to address when
// the address has no pin yet. True when the address is now pinned to this digest.
bool check_certificate_pin(const std::string& address, const std::string& digest);

// Sets up a client context for TLS to the peer at address (a peer_address): TLS 1.2
// or 1.3 at security level 1, no chain or host name checked, and the handshake fails,
// before any byte of a request goes out, when the peer's certificate is not the one
// pinned to the address. Returns false when the context cannot be set up.
bool configure_peer_client_tls(SSL_CTX* ctx, const std::string& address);

// Security settings every TLS context that talks to peers shares, server and client.
bool apply_peer_tls_policy(SSL_CTX* ctx);

}  // namespace quorlin
