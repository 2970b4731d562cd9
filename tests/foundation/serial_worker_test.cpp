#include "foundation/serial_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

bool never_quitting() { return false; }

// Jobs handed over by several threads at once run one at a time in the order in
// which they were handed over, and a job that throws does not stop the ones after it.
TEST(SerialWorker, RunsJobsOneAtATimeInArrivalOrder) {
  static auto* worker = new quorlin::SerialWorker<never_quitting>("test worker");  // outlives its thread
  std::mutex lock;
  std::condition_variable all_done;
  std::vector<int> handed, ran;
  int running = 0;
  bool overlapped = false;
  constexpr int kThreads = 4, kJobsEach = 50;

  std::vector<std::thread> feeders;
  for (int t = 0; t < kThreads; ++t) {
    feeders.emplace_back([&, t] {
      for (int i = 0; i < kJobsEach; ++i) {
        const int id = t * kJobsEach + i;
        // Handing over and noting the order happen under one lock, so "handed" is the arrival order.
        std::lock_guard<std::mutex> guard(lock);
        handed.push_back(id);
        worker->add([&, id] {
          {
            std::lock_guard<std::mutex> inner(lock);
            overlapped = overlapped || running > 0;
            ++running;
          }
          std::this_thread::yield();
          std::lock_guard<std::mutex> inner(lock);
          --running;
          ran.push_back(id);
          all_done.notify_all();
          if (id % 7 == 0) throw std::runtime_error("a failing job");
        });
      }
    });
  }
  for (auto& feeder : feeders) feeder.join();

  std::unique_lock<std::mutex> guard(lock);
  ASSERT_TRUE(all_done.wait_for(guard, std::chrono::seconds(20),
                                [&] { return ran.size() == static_cast<size_t>(kThreads * kJobsEach); }));
  EXPECT_EQ(ran, handed);
  EXPECT_FALSE(overlapped);
}

}  // namespace
