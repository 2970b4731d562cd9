#pragma once
// Reading text as UTF-8 code points where it is valid, and as single bytes where it
// is not: peers' texts (file names, chats) may be any bytes.

#include <cstddef>
#include <string>

namespace quorlin {
namespace utf8 {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at text[at],
// with its code point in code_point; 0 when the byte there starts none (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF or a cut
// sequence). Requires at < text.size().
std::size_t sequence_at(const std::string& text, std::size_t at, char32_t& code_point);

// The text cut after its first `characters` characters, a well-formed sequence or a
// stray byte counting as one; never cuts a sequence in two.
std::string prefix(const std::string& text, std::size_t characters);

// The text cut to at most `bytes` bytes, never inside a multi-byte sequence.
std::string prefix_bytes(const std::string& text, std::size_t bytes);

}  // namespace utf8
}  // namespace quorlin
