#include "engine/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sched.h>
#include <unistd.h>

#include "platform/platform.h"
#include "store/settings.h"

namespace {

using namespace std::chrono_literals;

// The flag is process-wide, so this test owns a process of its own.
TEST(QuitDeathTest, QuitTwiceStaysSetAndIsSeenByOtherThreads) {
  EXPECT_EXIT(
      {
        if (quorlin::quitting()) std::exit(2);
        quorlin::quit();
        quorlin::quit();
        bool seen = false;
        std::thread([&] { seen = quorlin::quitting(); }).join();
        std::exit(seen && quorlin::quitting() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Pauses three threads for an hour each, then quits; 0 when every pause ended early.
int pause_three_threads_then_quit() {
  if (!quorlin::pause_unless_quitting(1ms)) return 2;
  bool completed[3] = {true, true, true};
  std::thread sleepers[3];
  for (int i = 0; i < 3; ++i) {
    sleepers[i] = std::thread([&completed, i] { completed[i] = quorlin::pause_unless_quitting(1h); });
  }
  std::this_thread::sleep_for(100ms);
  quorlin::quit();
  for (auto& sleeper : sleepers) sleeper.join();
  if (completed[0] || completed[1] || completed[2]) return 3;
  return quorlin::pause_unless_quitting(1h) ? 4 : 0;
}

TEST(QuitDeathTest, QuitCutsEveryPauseShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);  // a pause that quit does not end fails the test instead of holding it
        std::exit(pause_three_threads_then_quit());
      },
      ::testing::ExitedWithCode(0), "");
}

// Starts the whole core on a first start and stops it; 0 when all went as due.
int start_and_stop_core() {
  if (unshare(CLONE_NEWNET) != 0) return 2;
  const std::string data = quorlin::platform::data_folder();
  if (std::filesystem::exists(data + "app.db")) return 3;

  quorlin::init_core();
  if (!std::filesystem::exists(data + "app.db") || !std::filesystem::exists(data + "quorlin.pem")) return 4;
  if (!quorlin::settings::is_device_id(quorlin::settings::get_deviceid())) return 5;
  // Let every thread reach its wait: the queue consumers block on empty queues.
  std::this_thread::sleep_for(500ms);

  quorlin::stop_core();
  if (!quorlin::quitting()) return 6;
  quorlin::stop_core();  // a second stop has nothing left to wait for
  return 0;
}

// The whole core in a process of its own, inside a network namespace of its own with
// no interface up, so its discovery reaches nobody.
TEST(CoreDeathTest, AFirstStartMakesTheIdentityAndTheStopEndsEveryCoreThread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);  // a stop that does not end its threads fails the test
        std::exit(start_and_stop_core());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
