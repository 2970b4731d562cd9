#pragma once
// One thread that runs the jobs handed to it one at a time, in the order in which
// they were handed over, whichever thread handed them. For work that a request
// starts but its reply must not wait for. The thread starts with the first job and
// ends once the program quits (seen within half a second); it is never joined, so
// the worker must outlive it: allocate it once and never destroy it.
//
// This layer does not know where the quitting flag lives: the owner names the
// test, e.g. SerialWorker<quorlin::quitting>.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace quorlin {

template <bool (*quitting)()>
class SerialWorker {
 public:
  explicit SerialWorker(std::string name) : name_(std::move(name)) {}
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues the job and returns at once. A job that throws is logged and dropped.
  void add(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    ready_.notify_one();
  }

 private:
  void run() {
    while (!quitting()) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Short rounds, so that quitting is seen without a wake-up.
        if (!ready_.wait_for(lock, std::chrono::milliseconds(500), [this] { return !jobs_.empty(); })) continue;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& error) {
        std::cout << name_ << " failed: " << error.what() << std::endl;
      }
    }
  }

  const std::string name_;
  std::mutex mutex_;  // leaf lock over jobs_ and started_
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

}  // namespace quorlin
