#pragma once
// Standard Base64 (RFC 4648 section 4): "+" and "/", "=" padding, no line breaks.

#include <cstdint>
#include <string>

namespace quorlin {
namespace string_utils {

std::string base64_encode(const void* bytes, std::uint32_t count);

// Decodes up to the end, the first "=" or the first character outside the alphabet,
// whichever comes first; the rest is ignored. Never fails: bad input decodes short.
std::string base64_decode(const std::string& text);

}  // namespace string_utils
}  // namespace quorlin
