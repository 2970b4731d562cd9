#pragma once
// Peers present certificates they made themselves, which no authority signed. A
// device id is therefore held to the certificate first seen for it: the one its
// address showed over TLS when a ping there was answered with that id. The digest
// is kept in the store apart from the device's record, so that the hold outlasts a
// restart and the purge of records of devices long away; only a device never met is
// taken on its word the first time. Wherever the device moves,
// only that certificate is taken as it, and another device that takes over an
// address is reached by its own id.
// The pins of this run are a member of the session table (net/sessions.h), shared by
// every thread that talks to peers; their lock is a leaf lock.

#include <openssl/ssl.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace quorlin {

class certificate_pins;

// What one client connection to a peer expects of the peer's certificate, and what
// the peer showed. Lives as long as the connection's context.
struct peer_certificate {
  explicit peer_certificate(std::string device_id = "", std::string shown = "", std::string address = "")
      : device_id(std::move(device_id)), shown(std::move(shown)), address(std::move(address)) {}
  std::string device_id;  // whose pinned certificate the peer must show; "" for any
  std::string shown;      // SHA-256 of the DER form of the certificate shown, as text
  std::string address;    // where the peer is asked, for the log of a refusal
  // Whose pins hold the peer to its id: the core's session table's when null.
  certificate_pins* pins = nullptr;
};

// The pins read or made in this run, and the addresses whose refusal was logged.
class certificate_pins {
 public:
  // Where pins outlast the run: the store's device certificates.
  struct kept_pins {
    // The digest kept for the id, "" for none; throws when the store cannot be read.
    std::function<std::string(const std::string& device_id)> read;
    // Keeps the digest with the device's record, when it has one; may throw.
    std::function<void(const std::string& device_id, const std::string& digest)> keep;
  };

  explicit certificate_pins(kept_pins kept) : kept_(std::move(kept)) {}
  certificate_pins(const certificate_pins&) = delete;
  certificate_pins& operator=(const certificate_pins&) = delete;

  // As the free functions below of the same meaning.
  bool pin(const std::string& device_id, const std::string& digest);
  std::string pinned(const std::string& device_id);
  void forget(const std::string& device_id);
  void note_refused(const std::string& device_id, const std::string& address);

  // The pin of device_id into digest ("" for none): this run's, else the kept one,
  // which then serves the rest of the run. False when the store could not be read,
  // so that nobody is taken for a device whose pin is not known.
  bool look_up(const std::string& device_id, std::string& digest);

 private:
  const kept_pins kept_;
  std::mutex lock_;
  std::map<std::string, std::string> pins_;  // guarded by lock_
  // Guarded by lock_. Bounded, so that a host that cycles through addresses costs a
  // few more lines, not memory.
  std::set<std::string> warned_;
};

// The functions below work on the pins of the core's session table.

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
// goes out, when check.device_id is pinned (in check.pins) and the peer shows
// another certificate (or the store cannot be read); the digest of what it showed goes to check.shown.
// check must outlive the context. Returns false when the context cannot be set up.
bool configure_peer_client_tls(SSL_CTX* ctx, peer_certificate& check);

// Security settings every TLS context that talks to peers shares, server and client.
bool apply_peer_tls_policy(SSL_CTX* ctx);

}  // namespace quorlin
