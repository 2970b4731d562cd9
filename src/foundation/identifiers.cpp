#include "foundation/identifiers.h"

#include <mutex>

#include "foundation/sha256.h"
#include "foundation/uuid.h"

namespace quorlin {
namespace string_utils {
namespace {

// The shared hasher and its lock serve every thread until the process ends, so
// they are made once and never destroyed.
struct SharedHasher {
  std::mutex lock;
  SHA256 sha256;
};

SharedHasher& shared_hasher() {
  static SharedHasher& shared = *new SharedHasher;
  return shared;
}

}  // namespace

std::string hash(const std::string& text) {
  SharedHasher& shared = shared_hasher();
  std::lock_guard<std::mutex> guard(shared.lock);
  return shared.sha256(text);
}

std::string random_uuid() { return hash(sole::uuid4().str()); }

}  // namespace string_utils
}  // namespace quorlin
