/*
 * Converts between raw bytes and Base64 text, three bytes to four characters of six bits each.
 * Both directions share one alphabet, in which a character's index is its value, and both treat an
 * incomplete last group separately.
 */
#include "foundation/base64.h"

#include <cstring>

namespace quorlin {
namespace string_utils {
namespace {

constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_base64(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Requires a character that passed is_base64: strchr gives null for one outside the alphabet, and
// the subtraction would then be meaningless.
unsigned char value_of(unsigned char c) {
  return static_cast<unsigned char>(std::strchr(base64_chars, c) - base64_chars);
}

}  // namespace

std::string base64_encode(const void* bytes, std::uint32_t count) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  std::string text;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters; widening first keeps the addition
  // from wrapping in 32 bits.
  text.reserve((static_cast<std::size_t>(count) + 2) / 3 * 4);
  std::uint32_t i = 0;
  for (; count - i >= 3; i += 3) {
    text += base64_chars[in[i] >> 2];
    text += base64_chars[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
    text += base64_chars[((in[i + 1] & 0x0F) << 2) | (in[i + 2] >> 6)];
    text += base64_chars[in[i + 2] & 0x3F];
  }
  // The missing low bits are filled with zeros: the single byte "M" (77) gives the values 19 and
  // 16, hence "TQ==".
  if (count - i == 1) {
    text += base64_chars[in[i] >> 2];
    text += base64_chars[(in[i] & 0x03) << 4];
    text += "==";
  } else if (count - i == 2) {
    text += base64_chars[in[i] >> 2];
    text += base64_chars[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
    text += base64_chars[(in[i + 1] & 0x0F) << 2];
    text += '=';
  }
  return text;
}

std::string base64_decode(const std::string& text) {
  std::string bytes;
  unsigned char group[4];
  int collected = 0;
  auto flush = [&](int count) {
    // count characters of a group give count - 1 whole bytes (3 for a full group).
    if (count >= 2) bytes += static_cast<char>((group[0] << 2) | (group[1] >> 4));
    // The mask drops the bits already spent on the previous byte.
    if (count >= 3) bytes += static_cast<char>(((group[1] & 0x0F) << 4) | (group[2] >> 2));
    if (count >= 4) bytes += static_cast<char>(((group[2] & 0x03) << 6) | group[3]);
  };
  for (unsigned char c : text) {
    if (!is_base64(c)) break;
    group[collected++] = value_of(c);
    if (collected == 4) {
      flush(4);
      collected = 0;
    }
  }
  // Unpadded endings decode too: "TWE" leaves 19, 22, 4 and gives "Ma". One leftover character
  // holds just six bits and adds nothing.
  flush(collected);
  return bytes;
}

}  // namespace string_utils
}  // namespace quorlin
