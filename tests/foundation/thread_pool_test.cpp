#include "foundation/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using quorlin::ThreadPool;

TEST(ThreadPool, ReturnsResultsAndKeepsWorkingAfterATaskThrows) {
  ThreadPool pool(1);
  auto sum = pool.enqueue([](int a, std::unique_ptr<int> b) { return a + *b; }, 40, std::make_unique<int>(2));
  auto thrower = pool.enqueue([] { throw std::logic_error("task failed"); });
  auto after = pool.enqueue([] { return std::string("still working"); });

  EXPECT_EQ(sum.get(), 42);
  EXPECT_THROW(thrower.get(), std::logic_error);
  EXPECT_EQ(after.get(), "still working");
}

TEST(ThreadPool, OneWorkerRunsTasksOneAtATimeInSubmissionOrder) {
  ThreadPool pool(1);
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 200; ++i) {
    done.push_back(pool.enqueue([&, i] {
      const int now = ++running;
      if (now > most_at_once) most_at_once = now;
      order.push_back(i);
      --running;
    }));
  }
  for (auto& f : done) f.get();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(most_at_once, 1);
}

TEST(ThreadPool, DroppedFuturesFromManySubmittersStillRunBeforeDestructionReturns) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(3);
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 250; ++i) pool.enqueue([&] { ++ran; });
      });
    }
    for (auto& s : submitters) s.join();
  }
  EXPECT_EQ(ran, 1000);
}

TEST(ThreadPool, DestructionRunsQueuedTasksAndRefusesNewOnes) {
  auto pool = std::make_unique<ThreadPool>(1);
  // The first task keeps enqueuing until the destructor has begun, then lets the
  // exception of the refused enqueue escape into its own future.
  ThreadPool* self = pool.get();
  auto refused = self->enqueue([self] {
    while (true) {
      self->enqueue([] {});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) pool->enqueue([&] { ++ran; });

  pool.reset();

  EXPECT_EQ(ran, 50);
  try {
    refused.get();
    ADD_FAILURE() << "the enqueue of a stopping pool was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
  }
}

TEST(ThreadPool, PoolWithoutWorkersDiscardsItsTasks) {
  bool ran = false;
  std::future<void> pending;
  {
    ThreadPool pool(0);
    pending = pool.enqueue([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  try {
    pending.get();
    ADD_FAILURE() << "a discarded task reported success";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Address space is capped a little above what the process uses, so that only a few
// worker stacks fit. A pool that left its started workers running would hang while
// tearing down its fields (or end in std::terminate) instead of reporting the error;
// the alarm turns such a hang into a failure.
int start_pool_in_capped_address_space() {
  alarm(60);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (40u << 20);
  const rlimit limit{cap, cap};
  if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  try {
    ThreadPool pool(1000);
  } catch (const std::system_error&) {
    return 0;
  }
  return 1;  // every worker started: the cap did not bite
}

TEST(ThreadPoolDeathTest, FailedConstructionJoinsStartedWorkersAndThrows) {
  EXPECT_EXIT(std::exit(start_pool_in_capped_address_space()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
