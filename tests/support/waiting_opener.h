#pragma once
// A stand-in for the desktop's opener that becomes a viewer waiting to be ended,
// and what such a process was started with: the signals it has blocked or ignored
// and the descriptors it holds.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>

namespace test_support {

// Writes folder/bin/xdg-open, which leaves its process id in seen and then becomes
// "sleep". Not dash, which unblocks every signal as it starts and would hide a
// blocked one. Returns the folder to put first on PATH.
inline std::string write_waiting_opener(const std::string& folder, const std::string& seen) {
  const std::string bin = folder + "/bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/bash\necho $$ > \"" << seen << ".part\" && mv \"" << seen << ".part\" \"" << seen
           << "\"\nexec sleep 120\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  return bin;
}

// The id of the viewer the opener became, once it waits in its sleep ("" before):
// until then the loader may still hold the libraries it maps open.
inline std::string waiting_viewer(const std::string& seen) {
  std::string pid;
  std::ifstream(seen) >> pid;
  if (pid.empty()) return "";
  std::string command, wchan, call;
  std::ifstream("/proc/" + pid + "/comm") >> command;
  std::ifstream("/proc/" + pid + "/wchan") >> wchan;
  std::ifstream("/proc/" + pid + "/syscall") >> call;  // clock_nanosleep or nanosleep (x86-64)
  const bool asleep = wchan.find("nanosleep") != std::string::npos || call == "230" || call == "35";
  return command == "sleep" && asleep ? pid : "";
}

// The fields of /proc/<pid>/status, by name.
inline std::map<std::string, std::string> process_status(const std::string& pid) {
  std::map<std::string, std::string> status;
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    if (colon == std::string::npos || value == std::string::npos) continue;
    status[line.substr(0, colon)] = line.substr(value);
  }
  return status;
}

// The process's open descriptors, each as "<number> <what it points to>".
inline std::map<std::string, std::string> open_descriptors(const std::string& pid) {
  std::map<std::string, std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code ignored;
    descriptors[entry.path().filename().string()] = std::filesystem::read_symlink(entry.path(), ignored).string();
  }
  return descriptors;
}

}  // namespace test_support
