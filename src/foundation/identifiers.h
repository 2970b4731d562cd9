#pragma once
// The digest texts from which the system's ids are made.

#include <string>

namespace quorlin {
namespace string_utils {

// SHA-256 of the text's bytes as 64 lowercase hexadecimal characters. Safe from any
// thread and under any other lock: it takes only the shared hasher's own lock.
std::string hash(const std::string& text);

// The digest of the canonical text of a fresh random version-4 UUID.
// Throws std::system_error when the system's random source cannot be read.
std::string random_uuid();

}  // namespace string_utils
}  // namespace quorlin
