#pragma once
// Peers present certificates they made themselves, which no authority signed. A
// device id is therefore held to the certificate first seen for it: the one its
// address showed over TLS when a ping there was answered with that id. The digest
// is kept in the store apart from the device's record, so that the hold outlasts a
// restart and the purge of records of devices long away; only a device never met is
// taken on its word the first time. Wherever the device moves,
// only that certificate is taken as it, and another device that takes over an
// address is reached by its own id.
// The table is shared by every thread that talks to peers; its lock is a leaf lock.

#include <openssl/ssl.h>

#include <string>
#include <utility>

namespace quorlin {

// What one client connection to a peer expects of the peer's certificate, and what
// the peer showed. Lives as long as the connection's context.
struct peer_certificate {
  explicit peer_certificate(std::string device_id = "", std::string shown = "", std::string address = "")
      : device_id(std::move(device_id)), shown(std::move(shown)), address(std::move(address)) {}
  std::string device_id;  // whose pinned certificate the peer must show; "" for any
  std::string shown;      // SHA-256 of the DER form of the certificate shown, as text
  std::string address;    // where the peer is asked, for the log of a refusal
};

// Pins digest to device_id when the id has no pin yet, in this run or in the
// store, and keeps it in the store when the device has a record. True when the id
// is now pinned to this digest; false also when the store could not be read.
bool pin_device_certificate(const std::string& device_id, const std::string& digest);

// The digest pinned to device_id, or "" when none is (or the store could not be read).
std::string pinned_certificate(const std::string& device_id);

// Forgets this run's pin of device_id, a device that was never recorded: the store's
// pin, if any, is read again when next needed.
void forget_pin(const std::string& device_id);

// Logs, once for each address, that the host there showed another certificate than
// the one pinned to the id it was asked as or answered with.
void note_refused_certificate(const std::string& device_id, const std::string& address);

// Sets up a client context for TLS to a peer: TLS 1.2 or 1.3 at security level 1,
// no chain or host name checked. The handshake fails, before any byte of a request
// goes out, when check.device_id is pinned and the peer shows another certificate
// (or the store cannot be read); the digest of what it showed goes to check.shown.
// check must outlive the context. Returns false when the context cannot be set up.
bool configure_peer_client_tls(SSL_CTX* ctx, peer_certificate& check);

// Security settings every TLS context that talks to peers shares, server and client.
bool apply_peer_tls_policy(SSL_CTX* ctx);

// Forgets the pins of this run (not the store's), as a restart does. For tests.
void forget_pins_for_tests();

}  // namespace quorlin
