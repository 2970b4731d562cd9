#pragma once
// A private HOME and XDG folders for one test program, so that no test ever reads
// or writes the user's own data or reaches the machine's message buses.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace test_support {

// Makes the folders and points the environment at them; "" when they could not be made.
inline std::string make_private_home() {
  std::string base = "/tmp/quorlin-test-XXXXXX";
  if (!mkdtemp(base.data())) return "";
  setenv("HOME", base.c_str(), 1);
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  setenv("QUORLIN_TEST_ROOT", base.c_str(), 1);
  // No test reaches the desktop's or the system's message bus by accident.
  const std::string no_bus = "unix:path=" + base + "/no-bus";
  setenv("DBUS_SESSION_BUS_ADDRESS", no_bus.c_str(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
  return base;
}

inline void remove_private_home(const std::string& base) {
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

}  // namespace test_support
