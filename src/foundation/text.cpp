/*
 * Byte-string helpers that keep no state between calls: cutting and trimming text, taking paths
 * apart, and turning bytes into hexadecimal text and decimal text into numbers.
 */
#include "foundation/text.h"

#include <cctype>
#include <limits>

namespace quorlin {
namespace string_utils {

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
  // An empty delimiter would be found at start every time without moving it on, so the loop would
  // never end.
  if (delimiter.empty()) return {text};
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(delimiter, start)) != std::string::npos;
       start = found + delimiter.size())
    fields.push_back(text.substr(start, found - start));
  // The rest after the last delimiter is a field even when empty: "a,,b" cut at "," gives "a", "",
  // "b", and "a," gives "a", "".
  fields.push_back(text.substr(start));
  return fields;
}

// Each pass cuts the first occurrence: taking "ab" out of "aabb" leaves "ab", which the next pass
// cuts to nothing.
std::string remove_all(const std::string& text, const std::string& part) {
  std::string result = text;
  // An empty part matches at 0 and erases nothing, which would loop forever.
  if (part.empty()) return result;
  // Search again from the start: a cut may join bytes into a new occurrence.
  for (std::size_t found; (found = result.find(part)) != std::string::npos;) result.erase(found, part.size());
  return result;
}

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  // A non-space exists here, so the second search succeeds: "  ab " has first 2 and last 3, giving
  // length 2.
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string get_parent_directory(std::string path) {
  const std::size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos) return std::string();
  path.resize(separator + 1);
  return path;
}

std::string get_filename(std::string path) {
  const std::size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos) return path;
  return path.substr(separator + 1);
}

std::string to_hex(const void* bytes, std::uint64_t count) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::string text;
  text.reserve(static_cast<std::size_t>(2 * count));
  for (std::uint64_t i = 0; i < count; ++i) {
    text += digits[p[i] >> 4];
    text += digits[p[i] & 15];
  }
  return text;
}

std::uint64_t to_u64(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests value * 10 + digit against max without computing it, since the product could wrap.
    // With value 1844674407370955161 the digit 5 still fits and gives max itself, while 6 lowers
    // the limit to 1844674407370955160 and the text reads as 0.
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace string_utils
}  // namespace quorlin
