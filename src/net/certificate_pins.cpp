#include "net/certificate_pins.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "foundation/text.h"
#include "store/devices.h"

namespace quorlin {

namespace {

std::mutex& pins_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: any thread may pin at exit
  return *lock;
}

// The pins read or made in this run; guarded by pins_lock.
std::map<std::string, std::string>& pins() {
  static auto* table = new std::map<std::string, std::string>;
  return *table;
}

// Addresses whose refusal was logged; guarded by pins_lock. Bounded, so that a host
// that cycles through addresses costs a few more lines, not memory.
constexpr std::size_t warned_addresses_kept = 1024;
std::set<std::string>& warned_addresses() {
  static auto* warned = new std::set<std::string>;
  return *warned;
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

// The pin of device_id into digest ("" for none): this run's, else the store's,
// which then serves the rest of the run. False when the store could not be read,
// so that nobody is taken for a device whose pin is not known.
bool look_up_pin(const std::string& device_id, std::string& digest) {
  {
    std::lock_guard<std::mutex> guard(pins_lock());
    auto it = pins().find(device_id);
    if (it != pins().end()) {
      digest = it->second;
      return true;
    }
  }
  try {
    digest = database::get_device_certificate(device_id);  // the leaf lock is not held meanwhile
  } catch (const std::exception& error) {
    std::cout << "certificate of device " << device_id << " could not be read: " << error.what() << std::endl;
    return false;
  }
  if (!digest.empty()) {
    std::lock_guard<std::mutex> guard(pins_lock());
    digest = pins().emplace(device_id, digest).first->second;
  }
  return true;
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
  std::string pinned;
  if (!look_up_pin(check->device_id, pinned)) return 0;
  if (pinned.empty() || pinned == check->shown) return 1;
  note_refused_certificate(check->device_id, check->address);
  return 0;
}

}  // namespace

bool pin_device_certificate(const std::string& device_id, const std::string& digest) {
  if (device_id.empty() || digest.empty()) return false;
  std::string pinned;
  if (!look_up_pin(device_id, pinned)) return false;
  if (pinned.empty()) {
    // A device never met: the first certificate it is confirmed with is its own.
    std::lock_guard<std::mutex> guard(pins_lock());
    pinned = pins().emplace(device_id, digest).first->second;
  }
  if (pinned != digest) return false;
  try {
    // A device recorded before digests were kept, or before this confirmation, has it kept now.
    database::keep_device_certificate(device_id, digest);
  } catch (const std::exception& error) {
    std::cout << "certificate of device " << device_id << " could not be kept: " << error.what() << std::endl;
  }
  return true;
}

std::string pinned_certificate(const std::string& device_id) {
  std::string pinned;
  look_up_pin(device_id, pinned);
  return pinned;
}

void forget_pin(const std::string& device_id) {
  std::lock_guard<std::mutex> guard(pins_lock());
  pins().erase(device_id);
}

void note_refused_certificate(const std::string& device_id, const std::string& address) {
  {
    std::lock_guard<std::mutex> guard(pins_lock());
    auto& warned = warned_addresses();
    if (warned.size() >= warned_addresses_kept) warned.clear();
    if (!warned.insert(address).second) return;
  }
  std::cout << "device at " << address << " claims the id " << device_id << " but shows another certificate"
            << std::endl;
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

void forget_pins_for_tests() {
  std::lock_guard<std::mutex> guard(pins_lock());
  pins().clear();
  warned_addresses().clear();
}

}  // namespace quorlin
