#include "store/downloads_path.h"

#include <QDebug>
#include <QDir>
#include <QStandardPaths>

#include <cstdlib>
#include <map>
#include <mutex>

#include "foundation/mime.h"
#include "foundation/text.h"
#include "store/settings.h"

namespace quorlin {
namespace platform {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The desktop's standard folders, looked up once: each lookup reads the user's
// folder settings, and a transfer asks for every file it receives. They are looked
// up again when HOME or XDG_CONFIG_HOME, which say where those settings are, change.
std::string standard_folder(QStandardPaths::StandardLocation location) {
  static std::mutex lock;
  static auto* known = new std::map<QStandardPaths::StandardLocation, std::string>;  // used until the process ends
  static auto* known_for = new std::string;
  const std::string where = environment("HOME") + '\n' + environment("XDG_CONFIG_HOME");
  std::lock_guard<std::mutex> guard(lock);
  if (*known_for != where) {
    known->clear();
    *known_for = where;
  }
  auto found = known->find(location);
  if (found == known->end()) {
    found = known->emplace(location, QStandardPaths::writableLocation(location).toUtf8().toStdString()).first;
  }
  return found->second;
}

// The name's ordinary components joined by "/"; "\" is an ordinary character here.
std::string reduced_name(const std::string& name) {
  std::string reduced;
  for (const auto& component : string_utils::split(name, "/")) {
    if (component.empty() || component == "." || component == "..") continue;
    if (!reduced.empty()) reduced += "/";
    reduced += component;
  }
  return reduced;
}

std::string chosen_folder(const std::string& filename) {
  std::string folder = standard_folder(QStandardPaths::DocumentsLocation);
  const std::string mime = string_utils::mime_type(filename);
  if (string_utils::starts_with(mime, "image/")) folder = standard_folder(QStandardPaths::PicturesLocation);
  if (string_utils::starts_with(mime, "audio/")) folder = standard_folder(QStandardPaths::MusicLocation);
  if (string_utils::starts_with(mime, "video/")) folder = standard_folder(QStandardPaths::MoviesLocation);
  if (folder.empty() || folder.find("Program Files") != std::string::npos)
    folder = standard_folder(QStandardPaths::DocumentsLocation);
  // A file that arrives with sub-folders lands below Documents, sub-folders and all.
  if (filename.find('/') != std::string::npos || filename.find('\\') != std::string::npos)
    folder = standard_folder(QStandardPaths::DocumentsLocation);
  const std::string configured = settings::get_downloads_folder();
  if (!configured.empty()) folder = configured;
  return folder;
}

}  // namespace

std::string downloads_path_for_file(const std::string& filename) {
  const std::string name = reduced_name(filename);
  if (name.empty()) {
    qDebug() << "no file path for" << QString::fromUtf8(filename.c_str(), static_cast<int>(filename.size()));
    return "";
  }
  const QString folder = QString::fromUtf8(chosen_folder(filename).c_str());
  // The folder made absolute and clean; the name's bytes are kept as they are.
  std::string base = QDir::toNativeSeparators(QDir(folder).absolutePath()).toUtf8().toStdString();
  if (base.empty() || base.back() != '/') base += "/";
  const std::string result = base + name;
  qDebug().noquote() << "file path is " + QString::fromUtf8(result.c_str(), static_cast<int>(result.size()));
  return result;
}

std::string transform_to_valid_filename(const std::string& name) {
  std::string without_colons;
  for (char ch : name) {
    if (ch != ':') without_colons += ch;
  }
  return string_utils::remove_all(without_colons, "../");
}

}  // namespace platform
}  // namespace quorlin
