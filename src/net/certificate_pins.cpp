#include "net/certificate_pins.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "foundation/text.h"

namespace quorlin {

namespace {

std::mutex& pins_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: any thread may pin at exit
  return *lock;
}

std::map<std::string, std::string>& pins() {
  static auto* table = new std::map<std::string, std::string>;
  return *table;
}

// Index of the check a context is held to; the caller owns it.
int check_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string certificate_digest(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha256(), md, &size) != 1) return "";
  return string_utils::to_hex(md, size);
}

// Stands in for the chain check: the peer's own certificate against the pin.
int verify_pinned_certificate(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check =
      ssl ? static_cast<peer_certificate*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), check_index())) : nullptr;
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!check || !cert) return 0;
  check->shown = certificate_digest(cert);
  if (check->shown.empty()) return 0;
  if (check->device_id.empty()) return 1;
  const std::string pinned = pinned_certificate(check->device_id);
  return pinned.empty() || pinned == check->shown ? 1 : 0;
}

}  // namespace

bool pin_device_certificate(const std::string& device_id, const std::string& digest) {
  if (device_id.empty() || digest.empty()) return false;
  std::lock_guard<std::mutex> guard(pins_lock());
  return pins().emplace(device_id, digest).first->second == digest;
}

std::string pinned_certificate(const std::string& device_id) {
  std::lock_guard<std::mutex> guard(pins_lock());
  auto it = pins().find(device_id);
  return it == pins().end() ? std::string() : it->second;
}

bool apply_peer_tls_policy(SSL_CTX* ctx) {
  // Level 1 keeps devices with older keys reachable; TLS below 1.2 is refused.
  SSL_CTX_set_security_level(ctx, 1);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
}

bool configure_peer_client_tls(SSL_CTX* ctx, peer_certificate& check) {
  if (!ctx || check_index() < 0 || !apply_peer_tls_policy(ctx)) return false;
  if (SSL_CTX_set_ex_data(ctx, check_index(), &check) != 1) return false;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned_certificate, nullptr);
  return true;
}

}  // namespace quorlin
