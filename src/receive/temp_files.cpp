#include "receive/temp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "foundation/identifiers.h"
#include "foundation/mime.h"
#include "foundation/utf8.h"
#include "store/received_file_names.h"

namespace quorlin {

namespace {

constexpr std::size_t kLongestKeptExtension = 32;
constexpr char kUnknownType[] = "unknown/unknown";

}  // namespace

std::string download_extension(const std::string& name) {
  const size_t start = name.rfind('/') + 1;  // 0 without a folder
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > start) return name.substr(dot + 1);
  if (string_utils::mime_type(name) == kUnknownType) return "";
  return name.substr(dot + 1);  // the whole name when it holds no dot
}

std::string download_temp_name(const std::string& offered_name, const std::string& file_id) {
  // Beside the final file, under a name the file system can hold.
  const std::string name = fitted_received_name(offered_name);
  const size_t start = name.rfind('/') + 1;
  std::string extension = download_extension(name);
  // No type has a name this long: left off, the temporary file goes where the final one does.
  if (extension.size() > kLongestKeptExtension) extension.clear();
  // The file id is the peer's text: only a digest of it goes into a path.
  const std::string tail = temporary_name_mark(string_utils::hash(file_id).substr(0, temporary_digest_length)) +
                           (extension.empty() ? "" : "." + extension);
  return name.substr(0, start) + utf8::prefix_bytes(name.substr(start), max_name_bytes - tail.size()) + tail;
}

void remove_temp_files(const std::vector<Json>& files) {
  for (const Json& file : files) {
    const std::string name = json::get_string(file, "filename"), file_id = json::get_string(file, "id");
    if (name.empty() || file_id.empty()) continue;
    const std::string path = received_temp_path(download_temp_name(name, file_id));
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      std::cout << "removed the temporary file of " << file_id << ", which nothing will continue" << std::endl;
    } else if (errno != ENOENT) {
      std::cout << "cannot remove the temporary file " << path << ": " << std::strerror(errno) << std::endl;
    }
  }
}

}  // namespace quorlin
