#include "store/received_file_names.h"

#include <iostream>
#include <vector>

#include "foundation/text.h"
#include "foundation/utf8.h"
#include "store/downloads_path.h"

namespace quorlin {

namespace {

std::vector<std::string> components(const std::string& path) { return string_utils::split(path, "/"); }

bool is_misleading(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF;
}

}  // namespace

std::string clean_received_name(const std::string& name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    char32_t c = 0;
    const std::size_t length = utf8::sequence_at(name, at, c);
    if (length == 0) {
      cleaned += name[at++];
      continue;
    }
    if (is_misleading(c)) {
      cleaned += '_';
    } else {
      cleaned.append(name, at, length);
    }
    at += length;
  }
  return cleaned;
}

bool is_acceptable_received_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  if (clean_received_name(name) != name) return false;
  for (const std::string& part : components(name)) {
    if (part == "..") return false;
  }
  return true;
}

std::string lexically_normal(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  for (const std::string& part : components(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result += "/";
    result += kept[i];
  }
  return result.empty() ? "." : result;
}

std::string received_file_path(const std::string& name) {
  if (!is_acceptable_received_name(name)) return "";
  // An acceptable name holds no "..", so this is its components without "." ones.
  const std::string relative = lexically_normal(name);
  if (relative == ".") return "";
  const std::string path = platform::downloads_path_for_file(name);
  const std::string normal = lexically_normal(path);
  const std::string tail = "/" + relative;
  if (normal.empty() || normal.front() != '/' || normal.size() <= tail.size() ||
      normal.compare(normal.size() - tail.size(), tail.size(), tail) != 0) {
    std::cout << "no path inside the downloads folder for " << name << std::endl;
    return "";
  }
  return path;
}

namespace {

// Where the counter of a numbered name goes: before the extension of the last component.
std::size_t counter_position(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  return dot == std::string::npos || dot <= start ? path.size() : dot;
}

}  // namespace

std::string numbered_received_path(const std::string& path, unsigned n) {
  if (n == 0) return path;
  const std::size_t at = counter_position(path);
  return path.substr(0, at) + " (" + std::to_string(n) + ")" + path.substr(at);
}

bool is_numbered_received_path(const std::string& candidate, const std::string& path) {
  if (candidate == path) return true;
  const std::size_t at = counter_position(path);
  const std::string head = path.substr(0, at) + " (", tail = ")" + path.substr(at);
  if (candidate.size() <= head.size() + tail.size() || candidate.compare(0, head.size(), head) != 0 ||
      candidate.compare(candidate.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string digits = candidate.substr(head.size(), candidate.size() - head.size() - tail.size());
  return digits.find_first_not_of("0123456789") == std::string::npos && digits.front() != '0';
}

}  // namespace quorlin
