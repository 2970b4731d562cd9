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

// Index of the address a context is held to; the context owns the text and frees it.
int address_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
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
  const auto* address =
      ssl ? static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), address_index())) : nullptr;
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!address || !cert) return 0;
  const std::string digest = certificate_digest(cert);
  return !digest.empty() && check_certificate_pin(*address, digest) ? 1 : 0;
}

}  // namespace

bool check_certificate_pin(const std::string& address, const std::string& digest) {
  std::lock_guard<std::mutex> guard(pins_lock());
  return pins().emplace(address, digest).first->second == digest;
}

bool apply_peer_tls_policy(SSL_CTX* ctx) {
  // Level 1 keeps devices with older keys reachable; TLS below 1.2 is refused.
  SSL_CTX_set_security_level(ctx, 1);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
}

bool configure_peer_client_tls(SSL_CTX* ctx, const std::string& address) {
  if (!ctx || address_index() < 0 || !apply_peer_tls_policy(ctx)) return false;
  auto* held = new std::string(address);
  if (SSL_CTX_set_ex_data(ctx, address_index(), held) != 1) {
    delete held;
    return false;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned_certificate, nullptr);
  return true;
}

}  // namespace quorlin
