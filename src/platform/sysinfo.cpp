// Who and what this device is, in the words peers and the page show.
#include "platform/platform.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace quorlin {
namespace platform {
namespace {

std::string first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string trim_blanks(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The value of one KEY=value line of an os-release file, quotes and escapes removed.
std::string os_release_value(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string raw = line.substr(key.size() + 1);
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      raw = raw.substr(1, raw.size() - 2);
    }
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    return value;
  }
  return "";
}

std::string distribution_name() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::string name = os_release_value(file, "PRETTY_NAME");
    if (!name.empty()) return name;
  }
  struct utsname u {};
  if (uname(&u) == 0) return u.release;
  return "";
}

std::string machine_model() {
  std::string model = trim_blanks(first_line_of("/sys/class/dmi/id/product_name"));
  if (!model.empty()) return model;
  struct utsname u {};
  if (uname(&u) == 0) return u.machine;
  return "";
}

// Peers split datagrams on "|" and show the description on one line.
std::string clean_field(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '|') {
      out += "\xC2\xA6";  // broken bar
    } else if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string os() { return "linux"; }

std::string describe_system(const std::string& distribution, const std::string& model) {
  return "Linux " + clean_field(distribution) + " / " + clean_field(model);
}

std::string human_readable_sysinfo() {
  // Computed once; concurrent first callers wait for the one computation.
  static const std::string description = describe_system(distribution_name(), machine_model());
  return description;
}

std::string username() {
  for (const char* variable : {"USERNAME", "USER"}) {
    if (const char* value = std::getenv(variable)) return value;
  }
  return "unknown";
}

std::string full_os_username() {
  std::string login = username();
  passwd entry {};
  passwd* pw = nullptr;
  char buffer[4096];
  if (getpwnam_r(login.c_str(), &entry, buffer, sizeof buffer, &pw) == 0 && pw) {
    // The account's comment field: the full name comes before the first ",".
    std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
    std::string name = trim_blanks(gecos.substr(0, gecos.find(',')));
    if (!name.empty()) return name;
  }
  return login;
}

}  // namespace platform
}  // namespace quorlin
