#pragma once
// Peers present certificates they made themselves, which no authority signed. A
// device id is therefore held, for the rest of the run, to the certificate first
// seen for it: the one its address showed over TLS when a ping there was answered
// with that id. Wherever the device moves, only that certificate is taken as it,
// and another device that takes over an address is reached by its own id.
// The table is shared by every thread that talks to peers; its lock is a leaf lock.

#include <openssl/ssl.h>

#include <string>

namespace quorlin {

// What one client connection to a peer expects of the peer's certificate, and what
// the peer showed. Lives as long as the connection's context.
struct peer_certificate {
  std::string device_id;  // whose pinned certificate the peer must show; "" for any
  std::string shown;      // SHA-256 of the DER form of the certificate shown, as text
};

// Pins digest to device_id when the id has no pin yet. True when the id is now
// pinned to this digest.
bool pin_device_certificate(const std::string& device_id, const std::string& digest);

// The digest pinned to device_id, or "" when none is.
std::string pinned_certificate(const std::string& device_id);

// Sets up a client context for TLS to a peer: TLS 1.2 or 1.3 at security level 1,
// no chain or host name checked. The handshake fails, before any byte of a request
// goes out, when check.device_id is pinned and the peer shows another certificate;
// the digest of what it showed goes to check.shown. check must outlive the context.
// Returns false when the context cannot be set up.
bool configure_peer_client_tls(SSL_CTX* ctx, peer_certificate& check);

// Security settings every TLS context that talks to peers shares, server and client.
bool apply_peer_tls_policy(SSL_CTX* ctx);

}  // namespace quorlin
