#include "engine/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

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
