// Where the application keeps things on disk, per user.
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quorlin {
namespace platform {
namespace {

// The application's own folder name inside the user's data folder.
const char* const kApplicationIdentifier = "com.dravinholt.zelk";

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  passwd entry {};
  passwd* pw = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &pw) == 0 && pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback under HOME.
std::string xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  return home_folder() + "/" + fallback;
}

// Creates path and its missing parents with mode 0700 and makes sure the folder
// itself is private: it may hold the private key. Failures are left to the
// caller's later file access.
void make_private_folder(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    mkdir(path.substr(0, pos).c_str(), 0700);
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    std::cout << "cannot create folder " << path << std::endl;
    return;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) != 0700 &&
      st.st_uid == getuid()) {
    chmod(path.c_str(), 0700);
  }
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string data_folder() {
  std::string folder =
      without_trailing_slashes(xdg_folder("XDG_DATA_HOME", ".local/share")) + "/" + kApplicationIdentifier;
  make_private_folder(folder);
  return folder + "/";
}

std::string temp_folder() {
  std::string folder = without_trailing_slashes(xdg_folder("XDG_CACHE_HOME", ".cache")) + "/Quorlin";
  make_private_folder(folder);
  return folder + "/";
}

int64_t file_size(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

uint64_t free_disk_space(const std::string& path) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return 0;
  // Block counts are in fragment-size units.
  return static_cast<uint64_t>(fs.f_bfree) * static_cast<uint64_t>(fs.f_frsize);
}

}  // namespace platform
}  // namespace quorlin
