#pragma once
// Waiting for work that another thread finishes: polls a condition, bounded in time
// so that a fault fails the test instead of hanging it.
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// True as soon as condition holds; false when it still does not after 20 seconds.
inline bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
