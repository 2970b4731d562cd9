#pragma once
// A fixed set of worker threads fed, first in first out, from an unbounded queue of
// tasks. Each task hands back a future; dropping it neither cancels nor waits.
// Destroying the pool runs every queued task and joins the workers.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorlin {

class ThreadPool {
 public:
  // Starts worker_count workers. If one cannot be started, the ones already running
  // are stopped and joined before the error is thrown on.
  explicit ThreadPool(std::uint64_t worker_count) {
    try {
      worker_threads.reserve(worker_count);
      for (std::uint64_t i = 0; i < worker_count; ++i) worker_threads.emplace_back([this] { work(); });
    } catch (...) {
      stop_and_join();
      throw;
    }
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Must not run on one of this pool's workers.
  ~ThreadPool() { stop_and_join(); }

  // Queues f(args...) with its own copies of the arguments. Throws std::runtime_error
  // once the pool is stopping; an exception of the task itself lands in the future.
  template <typename F, typename... Args>
  std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> enqueue(F&& f, Args&&... args) {
    using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [call = std::forward<F>(f), bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
          return std::apply(std::move(call), std::move(bound));
        });
    std::future<Result> result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(tasks_mutex);
      if (stopping) throw std::runtime_error("enqueue on stopped ThreadPool");
      pending_tasks.emplace([task] { (*task)(); });
    }
    tasks_condition.notify_one();
    return result;
  }

 private:
  void work() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(tasks_mutex);
        tasks_condition.wait(lock, [this] { return stopping || !pending_tasks.empty(); });
        if (pending_tasks.empty()) return;  // stopping, and nothing left to run
        task = std::move(pending_tasks.front());
        pending_tasks.pop();
      }
      task();
    }
  }

  void stop_and_join() {
    {
      std::lock_guard<std::mutex> lock(tasks_mutex);
      stopping = true;
    }
    tasks_condition.notify_all();
    for (std::thread& worker : worker_threads) worker.join();
  }

  // Declaration order matters: the workers are joined before the rest is torn down.
  std::vector<std::thread> worker_threads;
  std::queue<std::function<void()>> pending_tasks;
  std::mutex tasks_mutex;
  std::condition_variable tasks_condition;
  bool stopping = false;
};

}  // namespace quorlin
