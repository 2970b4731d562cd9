#include "foundation/text.h"

namespace quorlin {
namespace string_utils {

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
  if (delimiter.empty()) return {text};
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(delimiter, start)) != std::string::npos;
       start = found + delimiter.size())
    fields.push_back(text.substr(start, found - start));
  fields.push_back(text.substr(start));
  return fields;
}

std::string remove_all(const std::string& text, const std::string& part) {
  std::string result = text;
  if (part.empty()) return result;
  // Search again from the start: a cut may join bytes into a new occurrence.
  for (std::size_t found; (found = result.find(part)) != std::string::npos;) result.erase(found, part.size());
  return result;
}

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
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

}  // namespace string_utils
}  // namespace quorlin
