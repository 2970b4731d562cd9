// Entry of every test program: each run gets a private HOME and XDG folders,
// so no test ever reads or writes the user's own data.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string base = "/tmp/quorlin-test-XXXXXX";
  if (!mkdtemp(base.data())) return 2;
  setenv("HOME", base.c_str(), 1);
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  setenv("QUORLIN_TEST_ROOT", base.c_str(), 1);
  // No test reaches the desktop's or the system's message bus by accident.
  const std::string no_bus = "unix:path=" + base + "/no-bus";
  setenv("DBUS_SESSION_BUS_ADDRESS", no_bus.c_str(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
  QCoreApplication app(argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return rc;
}
