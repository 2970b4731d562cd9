#pragma once
// 128-bit UUIDs: random version-4 values and their text forms.

#include <cstdint>
#include <string>

namespace sole {

struct uuid {
  std::uint64_t high = 0;  // hexadecimal digits 1 to 16 of the text
  std::uint64_t low = 0;   // hexadecimal digits 17 to 32

  // Canonical form: 36 characters, lowercase, hyphens after digits 8, 12, 16 and 20.
  std::string str() const;
  // Two base-62 numbers (digits, A-Z, a-z) joined by "-".
  std::string base62() const;

  bool operator==(const uuid& other) const { return high == other.high && low == other.low; }
  bool operator!=(const uuid& other) const { return !(*this == other); }
  bool operator<(const uuid& other) const {
    return high < other.high || (high == other.high && low < other.low);
  }
};

// A fresh random version-4 UUID (RFC 4122 variant) from the system's random source.
// Throws std::system_error when that source cannot be read.
uuid uuid4();

uuid rebuild(std::uint64_t high, std::uint64_t low);
// Reads the canonical or the base-62 form; text it cannot read gives the nil value.
uuid rebuild(const std::string& text);

}  // namespace sole
