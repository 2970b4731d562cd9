/*
 * Decodes and cuts text that may be only partly valid UTF-8. sequence_at checks one sequence
 * strictly, prefix steps through the text with it, and prefix_bytes looks only at continuation
 * bits.
 */
#include "foundation/utf8.h"

namespace quorlin {
namespace utf8 {

std::size_t sequence_at(const std::string& text, std::size_t at, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  char32_t value, least;
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // Written as a subtraction, which cannot wrap because at < text.size().
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

std::string prefix(const std::string& text, std::size_t characters) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < characters && at < text.size(); ++count) {
    char32_t ignored;
    const std::size_t length = sequence_at(text, at, ignored);
    // An invalid byte moves on by one, so the loop always advances.
    at += length == 0 ? 1 : length;
  }
  return text.substr(0, at);
}

std::string prefix_bytes(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte dropped; while it is a continuation byte, the cut would split a
  // sequence, so it moves back.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace utf8
}  // namespace quorlin
