#include "foundation/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

bool never_quitting() { return false; }

std::atomic<bool> test_quitting{false};
bool quitting_in_test() { return test_quitting.load(); }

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

// Jobs stand for work already acknowledged: quitting drops none of them, finish()
// returns once all have run, and a job handed over after the thread ended still runs.
TEST(SerialWorker, QuittingDropsNoJobAndFinishWaitsForAll) {
  static auto* worker = new quorlin::SerialWorker<quitting_in_test>("quitting worker");  // outlives its thread
  std::atomic<int> ran{0};
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  worker->add([&] {
    std::lock_guard<std::mutex> wait_for_the_test(gate);
    ++ran;
  });
  test_quitting = true;
  for (int i = 0; i < 20; ++i) worker->add([&] { ++ran; });
  held.unlock();
  worker->finish();
  EXPECT_EQ(ran.load(), 21);

  // The thread ends once it finds nothing to do; a later job starts it again.
  worker->add([&] { ++ran; });
  worker->finish();
  EXPECT_EQ(ran.load(), 22);
}

// Keeps a worker's thread in a first job until released, so that the jobs after it wait.
struct HeldFirstJob {
  std::mutex gate;
  std::unique_lock<std::mutex> held{gate};
  std::atomic<bool> started{false};

  // Hands over a job that runs then once released; returns once the worker is in it.
  template <class Worker>
  void hold(Worker& worker, std::function<void()> then) {
    worker.add([this, then] {
      started = true;
      std::lock_guard<std::mutex> wait_for_the_test(gate);
      then();
    });
    while (!started) std::this_thread::yield();
  }
  void release() { held.unlock(); }
};

// A bounded worker makes a caller wait while its queue is full, and drops nothing:
// an add() returns only once the job ahead has been taken, so the first job, which
// holds the queue full, must have ended by then.
TEST(SerialWorker, ABoundedWorkerMakesCallersWaitForRoom) {
  static auto* worker = new quorlin::SerialWorker<never_quitting>("bounded worker", 2);  // outlives its thread
  std::atomic<int> ran{0};
  HeldFirstJob first;
  first.hold(*worker, [&] { ++ran; });
  worker->add([&] { ++ran; });
  worker->add([&] { ++ran; });  // the queue is full now
  // A caller that must not wait is told there is no room, and its job never runs.
  EXPECT_FALSE(worker->try_add([&] { ran += 100; }));
  std::atomic<int> ran_when_added{-1};
  std::thread caller([&] {
    worker->add([&] { ++ran; });
    ran_when_added = ran.load();
  });
  // Whether or not the caller got to wait in this while, it must not get past the full queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran_when_added.load(), -1);
  first.release();
  caller.join();
  EXPECT_GE(ran_when_added.load(), 1);
  worker->finish();
  EXPECT_EQ(ran.load(), 4);
  // Once the queue has room again, it is taken.
  EXPECT_TRUE(worker->try_add([&] { ++ran; }));
  worker->finish();
  EXPECT_EQ(ran.load(), 5);
}

// add_at_once() returns on a full queue too, and its jobs run in their turn.
TEST(SerialWorker, AddAtOnceNeverWaitsForRoomAndKeepsTheOrder) {
  static auto* worker = new quorlin::SerialWorker<never_quitting>("bounded worker", 1);  // outlives its thread
  std::mutex ran_lock;
  std::vector<int> ran;
  auto job = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> guard(ran_lock);
      ran.push_back(n);
    };
  };
  HeldFirstJob first;
  first.hold(*worker, job(0));
  worker->add(job(1));  // the queue is full now
  auto added = std::async(std::launch::async, [&] {
    worker->add_at_once(job(2));
    worker->add_at_once(job(3));
  });
  const bool at_once = added.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  first.release();
  EXPECT_TRUE(at_once);
  added.get();
  worker->finish();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

// Jobs of several callers are taken in turns, each caller's in its own order, the
// worker's own among them; one caller fills only its own share and is refused beyond
// it while others still get in, up to the bound on callers, and what was taken all runs.
TEST(SerialWorker, CallersTakeTurnsAndNoneTakesEveryPlace) {
  static auto* worker =
      new quorlin::SerialWorker<never_quitting>("turns worker", 0, quorlin::host_shares{2, 3, 0});  // outlives its thread
  std::mutex ran_lock;
  std::vector<std::string> ran;
  auto job = [&](const std::string& name) {
    return [&, name] {
      std::lock_guard<std::mutex> guard(ran_lock);
      ran.push_back(name);
    };
  };
  HeldFirstJob first;
  first.hold(*worker, job("held"));
  EXPECT_TRUE(worker->try_add_for("flood", 1, job("flood-1")));
  EXPECT_TRUE(worker->try_add_for("flood", 1, job("flood-2")));
  EXPECT_FALSE(worker->try_add_for("flood", 1, job("flood-3")));  // its share is taken
  EXPECT_TRUE(worker->try_add_for("b", 1, job("b-1")));
  worker->add_at_once(job("own-1"));
  worker->add_at_once(job("own-2"));
  EXPECT_TRUE(worker->try_add_for("c", 1, job("c-1")));
  EXPECT_TRUE(worker->try_add_for("c", 1, job("c-2")));
  EXPECT_FALSE(worker->try_add_for("d", 1, job("d-1")));  // as many callers hold jobs as may
  EXPECT_EQ(worker->waiting(), 7u);
  first.release();
  worker->finish();
  EXPECT_EQ(ran, (std::vector<std::string>{"held", "flood-1", "b-1", "own-1", "c-1", "flood-2", "own-2", "c-2"}));
}

}  // namespace
