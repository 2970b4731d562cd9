/*
 * Makes random version-4 UUIDs and converts them to and from two text forms. Both forms are
 * written from the two 64-bit halves, high first. Reading tells them apart by their hyphens:
 * exactly one means base-62, more mean hexadecimal groups. Text that cannot be read gives a uuid
 * with both halves 0, the same value that "0-0" spells.
 */
#include "foundation/uuid.h"

#include <limits>
#include <random>

namespace sole {
namespace {

constexpr char base62_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Less one for the terminating null, which leaves 62 digits.
constexpr std::uint64_t base62_size = sizeof base62_alphabet - 1;

// Remainders come out lowest digit first, so each goes in at the front: 62 gives "0", then "1"
// before it, hence "10". The loop runs at least once, so 0 gives "0" and not an empty text.
std::string rebase(std::uint64_t number) {
  std::string text;
  do {
    text.insert(text.begin(), base62_alphabet[number % base62_size]);
    number /= base62_size;
  } while (number != 0);
  return text;
}

// The number a base-62 text spells; false for an empty text, a character outside
// the alphabet or a value beyond 64 bits.
bool rebase(const std::string& text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char ch : text) {
    const char* found = ch == '\0' ? nullptr : std::char_traits<char>::find(base62_alphabet, base62_size, ch);
    if (!found) return false;
    std::uint64_t digit = static_cast<std::uint64_t>(found - base62_alphabet);
    // Checks value * 62 + digit against the 64-bit limit before computing it, because unsigned
    // overflow would wrap unnoticed.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base62_size) return false;
    value = value * base62_size + digit;
  }
  return true;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Writes exactly the lowest `digits` hexadecimal digits, keeping leading zeros and ignoring higher
// bits. str() relies on this when it passes a half without masking it.
void put_hex(std::string& text, std::uint64_t value, int digits) {
  static const char hex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += hex[(value >> shift) & 15];
}

}  // namespace

std::string uuid::str() const {
  std::string text;
  text.reserve(36);
  put_hex(text, high >> 32, 8);
  text += '-';
  put_hex(text, high >> 16, 4);
  text += '-';
  put_hex(text, high, 4);
  text += '-';
  put_hex(text, low >> 48, 4);
  text += '-';
  put_hex(text, low, 12);
  return text;
}

std::string uuid::base62() const { return rebase(high) + "-" + rebase(low); }

uuid uuid4() {
  std::random_device device("/dev/urandom");
  std::uniform_int_distribution<std::uint64_t> any(0, std::numeric_limits<std::uint64_t>::max());
  uuid value;
  value.high = any(device);
  value.low = any(device);
  // Digit 13 of the text becomes 4, the version.
  value.high = (value.high & ~std::uint64_t(0xF000)) | 0x4000;
  // The top two bits become 10, the variant, so digit 17 of the text is 8, 9, a or b.
  value.low = (value.low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  return value;
}

uuid rebuild(std::uint64_t high, std::uint64_t low) {
  uuid value;
  value.high = high;
  value.low = low;
  return value;
}

uuid rebuild(const std::string& text) {
  const std::size_t first = text.find('-');
  if (first == std::string::npos) return uuid{};
  // A single hyphen cannot be the canonical form, which has four.
  if (text.find('-', first + 1) == std::string::npos) {
    std::uint64_t high, low;
    if (!rebase(text.substr(0, first), high) || !rebase(text.substr(first + 1), low)) return uuid{};
    return rebuild(high, low);
  }
  // Canonical form: five hexadecimal numbers of at most 8, 4, 4, 4 and 12 digits,
  // the first four each followed by one separator character.
  static const int widths[5] = {8, 4, 4, 4, 12};
  std::uint64_t parts[5];
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    std::uint64_t number = 0;
    int digits = 0;
    // A group may be shorter than its width, and its value is then padded with zeros on the left:
    // "1" in the first group reads as 00000001.
    while (digits < widths[i] && at < text.size() && hex_value(text[at]) >= 0) {
      number = (number << 4) | static_cast<std::uint64_t>(hex_value(text[at++]));
      ++digits;
    }
    if (digits == 0) return uuid{};
    parts[i] = number;
    // The separator is skipped without looking at which character it is; text after the fifth
    // group is ignored.
    if (i < 4) {
      if (at >= text.size()) return uuid{};
      ++at;
    }
  }
  // The widths bound each part, so the shifted parts do not overlap: 32 + 16 + 16 bits fill high
  // and 16 + 48 fill low.
  return rebuild((parts[0] << 32) | (parts[1] << 16) | parts[2], (parts[3] << 48) | parts[4]);
}

}  // namespace sole
