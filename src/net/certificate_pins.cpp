/*
 * Holds each device id to the first certificate confirmed for it, compared by SHA-256 digest.
 * configure_peer_client_tls ties a peer_certificate to a TLS context; during the handshake the
 * verify callback writes the digest shown into it and asks the pins whether that digest fits the
 * device id. Pins are answered from a map in memory, filled from kept_ on demand, with lock_
 * guarding the map and the set of warned addresses. The free functions at the end do the same work
 * on the pins of the core's session table.
 */
#include "net/certificate_pins.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <exception>
#include <iostream>
#include <memory>

#include "foundation/text.h"
#include "net/sessions.h"

namespace quorlin {

namespace {

constexpr std::size_t warned_addresses_kept = 1024;

// Index of the check a context is held to; the caller owns it.
int check_index() {
  // Registered once, on first use. OpenSSL returns -1 on failure, which configure_peer_client_tls
  // checks before using the index.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Gives 64 lowercase hexadecimal characters, or an empty text when hashing fails; the callback and
// pin() both turn an empty digest down.
std::string certificate_digest(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha256(), md, &size) != 1) return "";
  return string_utils::to_hex(md, size);
}

// The pins of the core's session table, held while they are used; null (logged) when
// the core has none.
std::shared_ptr<session_table> table_of_core(const char* what) {
  auto table = sessions::session_table_of_core();
  if (!table) std::cout << "no session table holds the pins: " << what << " fails" << std::endl;
  return table;
}

// Stands in for the chain check: the peer's own certificate against the pin.
int verify_pinned_certificate(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check =
      ssl ? static_cast<peer_certificate*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), check_index())) : nullptr;
  X509* cert = X509_STORE_CTX_get0_cert(store);
  // Returning 0 fails the handshake and 1 lets it go on.
  if (!check || !cert) return 0;
  check->shown = certificate_digest(cert);
  if (check->shown.empty()) return 0;
  // Without an expected id there is no pin to compare with; the digest stays in check->shown.
  if (check->device_id.empty()) return 1;
  // Declared outside the branch so that the table, and with it the pins pointer, stays alive until
  // the function returns.
  std::shared_ptr<session_table> core;
  certificate_pins* pins = check->pins;
  if (!pins) {
    core = table_of_core("the certificate check");
    if (!core) return 0;
    pins = &core->pins();
  }
  std::string pinned;
  // A failed read is refused, not taken for a device without a pin.
  if (!pins->look_up(check->device_id, pinned)) return 0;
  // An empty pin means that no certificate is recorded for this id yet, so the one shown passes.
  // It is not pinned here; that takes a call of pin().
  if (pinned.empty() || pinned == check->shown) return 1;
  pins->note_refused(check->device_id, check->address);
  return 0;
}

}  // namespace

// False means only that the read failed; true with an empty digest means that nothing is pinned.
bool certificate_pins::look_up(const std::string& device_id, std::string& digest) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = pins_.find(device_id);
    if (it != pins_.end()) {
      digest = it->second;
      return true;
    }
  }
  try {
    digest = kept_.read(device_id);  // the leaf lock is not held meanwhile
  } catch (const std::exception& error) {
    std::cout << "certificate of device " << device_id << " could not be read: " << error.what() << std::endl;
    return false;
  }
  if (!digest.empty()) {
    std::lock_guard<std::mutex> guard(lock_);
    // Another thread may have added an entry while the lock was free. emplace keeps that entry,
    // and digest takes whatever the map now holds. An empty result is not stored, so the next call
    // reads kept_ again.
    digest = pins_.emplace(device_id, digest).first->second;
  }
  return true;
}

bool certificate_pins::pin(const std::string& device_id, const std::string& digest) {
  if (device_id.empty() || digest.empty()) return false;
  std::string pinned;
  if (!look_up(device_id, pinned)) return false;
  if (pinned.empty()) {
    // A device never met: the first certificate it is confirmed with is its own.
    std::lock_guard<std::mutex> guard(lock_);
    // When two threads confirm different certificates for a new device, the first entry stays and
    // the other thread gets its digest back, failing the comparison below.
    pinned = pins_.emplace(device_id, digest).first->second;
  }
  if (pinned != digest) return false;
  try {
    // A device recorded before digests were kept, or before this confirmation, has it kept now.
    kept_.keep(device_id, digest);
  } catch (const std::exception& error) {
    // A failed write is only logged: the pin already holds in memory, so the confirmation still
    // succeeds.
    std::cout << "certificate of device " << device_id << " could not be kept: " << error.what() << std::endl;
  }
  return true;
}

// Empty both when nothing is pinned and when the read failed.
std::string certificate_pins::pinned(const std::string& device_id) {
  std::string digest;
  look_up(device_id, digest);
  return digest;
}

// Erases only the entry in memory; the next look_up asks kept_ again.
void certificate_pins::forget(const std::string& device_id) {
  std::lock_guard<std::mutex> guard(lock_);
  pins_.erase(device_id);
}

void certificate_pins::note_refused(const std::string& device_id, const std::string& address) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Bounds the set by emptying it at 1024 addresses, after which an address already reported can
    // be logged once more.
    if (warned_.size() >= warned_addresses_kept) warned_.clear();
    // An address already in the set is not logged again, whatever device id it claims.
    if (!warned_.insert(address).second) return;
  }
  std::cout << "device at " << address << " claims the id " << device_id << " but shows another certificate"
            << std::endl;
}

bool pin_device_certificate(const std::string& device_id, const std::string& digest) {
  const auto table = table_of_core("a pin");
  // Without a session table nothing is pinned and the result is false.
  return table && table->pins().pin(device_id, digest);
}

std::string pinned_certificate(const std::string& device_id) {
  const auto table = table_of_core("the look-up of a pin");
  return table ? table->pins().pinned(device_id) : "";
}

void forget_pin(const std::string& device_id) {
  if (const auto table = table_of_core("forgetting a pin")) table->pins().forget(device_id);
}

void note_refused_certificate(const std::string& device_id, const std::string& address) {
  if (const auto table = table_of_core("the note of a refused certificate")) {
    table->pins().note_refused(device_id, address);
  }
}

bool apply_peer_tls_policy(SSL_CTX* ctx) {
  // Level 1 keeps devices with older keys reachable; TLS below 1.2 is refused.
  SSL_CTX_set_security_level(ctx, 1);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
}

bool configure_peer_client_tls(SSL_CTX* ctx, peer_certificate& check) {
  if (!ctx || check_index() < 0 || !apply_peer_tls_policy(ctx)) return false;
  // Only the address of check is stored, so it must outlive the handshakes made with this context.
  // Connections sharing the context also share check, and each handshake overwrites its shown
  // digest.
  if (SSL_CTX_set_ex_data(ctx, check_index(), &check) != 1) return false;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Replaces OpenSSL's whole chain check, so issuer, expiry and host name play no part;
  // SSL_VERIFY_PEER makes a 0 from the callback end the handshake.
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned_certificate, nullptr);
  return true;
}

}  // namespace quorlin
