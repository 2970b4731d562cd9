#include "api/hotspot.h"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

#include "api/reply.h"
#include "foundation/identifiers.h"
#include "foundation/text.h"
#include "platform/platform.h"
#include "store/config.h"
#include "store/settings.h"

namespace quorlin {
namespace api {

namespace {

const char kSaltKey[] = "hotspot_password_salt";
const std::size_t kSaltLength = 14;

// Characters drawn from the system's cryptographic generator; bytes that would make
// some characters likelier than others are drawn again.
std::string random_salt() {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const unsigned alphabet_size = sizeof(alphabet) - 1;
  const unsigned usable = 256 - 256 % alphabet_size;
  std::string salt;
  while (salt.size() < kSaltLength) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("no random bytes for the hotspot salt");
    for (unsigned char b : bytes) {
      if (b < usable && salt.size() < kSaltLength) salt += alphabet[b % alphabet_size];
    }
  }
  return salt;
}

std::string hotspot_reply(bool activated) { return json::dump(Json{{"activated", activated}, {"status", "success"}}); }

// The stored salt, or a new one, stored. Throws when the store cannot be read or
// the new salt cannot be kept, so that no password is derived from a salt that
// the next call would not find again.
std::string hotspot_password_salt() {
  // The settings lock comes before the store lock; it keeps two first uses from
  // making two salts.
  std::lock_guard<std::mutex> lock(settings::_lock_settings);
  const std::string stored = database::read_config(kSaltKey, true);
  if (!stored.empty()) return stored;
  const std::string salt = random_salt();
  database::set_config(kSaltKey, salt, true);
  if (database::read_config(kSaltKey, true) != salt) throw std::runtime_error("the hotspot salt could not be stored");
  return salt;
}

}  // namespace

std::string start_hotspot(Json, std::string) { return hotspot_reply(platform::start_hotspot()); }

std::string stop_hotspot(Json, std::string) { return hotspot_reply(platform::stop_hotspot()); }

std::string scan_wifi(Json, std::string) { return success_reply(); }

std::string join_zelk_network(Json, std::string) { return success_reply(); }

std::string get_hotspot_password(Json, std::string) {
  const std::string name = string_utils::remove_all("ZelkWiFi-" + settings::get_alias(), " ");
  const std::string password = string_utils::hash(name + hotspot_password_salt()).substr(0, 8);
  return json::dump(Json{{"password", password}, {"status", "success"}});
}

}  // namespace api
}  // namespace quorlin
