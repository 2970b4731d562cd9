#include "foundation/mime.h"

#include <unordered_map>

namespace quorlin {
namespace string_utils {
namespace {

// Filled once, completely, before any lookup; never destroyed, since the download
// engine may still look a name up while the process ends.
const std::unordered_map<std::string, std::string>& mime_types() {
  static const auto& table = *new std::unordered_map<std::string, std::string>{
      {"bmp", "image/bmp"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"tiff", "image/tiff"},
      {"mp3", "audio/mpeg"},
      {"oga", "audio/ogg"},
      {"wav", "audio/x-wav"},
      {"wma", "audio/x-ms-wma"},
      {"3gp", "video/3gpp"},
      {"avi", "video/x-msvideo"},
      {"flv", "video/x-flv"},
      {"f4v", "video/x-f4v"},
      {"m4v", "video/x-m4v"},
      {"mkv", "video/x-matroska"},
      {"wmv", "video/x-ms-wmv"},
      {"mp4", "video/mp4"},
      {"ogv", "video/ogg"},
      {"webm", "video/webm"},
      {"mov", "video/mov"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  return table;
}

}  // namespace

std::string mime_type(std::string name) {
  std::string extension = name.substr(name.rfind('.') + 1);  // the whole name when it has no dot
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto& table = mime_types();
  auto found = table.find(extension);
  return found == table.end() ? "unknown/unknown" : found->second;
}

}  // namespace string_utils
}  // namespace quorlin
