#include "store/received_file_names.h"

#include <iostream>
#include <vector>

#include "foundation/text.h"
#include "store/downloads_path.h"

namespace quorlin {

namespace {

std::vector<std::string> components(const std::string& path) { return string_utils::split(path, "/"); }

}  // namespace

bool is_acceptable_received_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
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

}  // namespace quorlin
