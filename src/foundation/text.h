#pragma once
// Byte-wise text helpers: no character set, no case folding, no locale.

#include <cstdint>
#include <string>
#include <vector>

namespace quorlin {
namespace string_utils {

// Fields between occurrences of delimiter, empty ones kept; k occurrences give
// k + 1 fields. An empty delimiter gives the whole text as one field.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);

// The text with every occurrence of part removed, also those that a removal forms.
std::string remove_all(const std::string& text, const std::string& part);

// The text without leading and trailing spaces (only 0x20 counts).
std::string trim(const std::string& text);

// True when text begins with prefix, byte for byte.
bool starts_with(const std::string& text, const std::string& prefix);

// Both "/" and "\" separate. The parent keeps its trailing separator and is empty
// for a bare name; the file name is what follows the last separator.
std::string get_parent_directory(std::string path);
std::string get_filename(std::string path);

// Two lowercase hexadecimal digits per byte, high four bits first.
std::string to_hex(const void* bytes, std::uint64_t count);

// Reads decimal text as an unsigned 64-bit number: leading white space skipped, then
// the digits up to the first other character. No digits, a sign or a number too large
// for 64 bits read as 0.
std::uint64_t to_u64(const std::string& text);

}  // namespace string_utils
}  // namespace quorlin
