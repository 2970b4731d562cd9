#pragma once
// One thread that runs the jobs handed to it one at a time, in the order in which
// they were handed over, whichever thread handed them. For work that a request
// starts but its reply must not wait for. The thread starts with the first job and
// ends once the program quits and no job is left (seen within half a second); a job
// handed over later starts it again. It is never joined, so the worker must outlive
// it: allocate it once and never destroy it.
//
// A job may stand for work already acknowledged to someone else, so quitting drops
// none: the stop calls finish() once nothing hands over jobs any more.
//
// This layer does not know where the quitting flag lives: the owner names the
// test, e.g. SerialWorker<quorlin::quitting>.

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // most_waiting: how many jobs may wait at once (0 for no bound); add() waits for
  // room beyond that, so that callers faster than the jobs cannot pile them up.
  // add_at_once() never waits: it is for callers that must not, whose jobs come at
  // a person's pace.
  explicit SerialWorker(std::string name, std::size_t most_waiting = 0)
      : name_(std::move(name)), most_waiting_(most_waiting) {}
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues the job and returns at once, or once there is room for it. A job that
  // throws is logged and dropped. Never call it from a job of the same worker.
  void add(std::function<void()> job) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [this] { return has_room(); });
      push(std::move(job));
    }
    ready_.notify_one();
  }

  // Queues the job and returns at once, past the bound if need be; it runs in its
  // turn all the same. Never call it from a job of the same worker either.
  void add_at_once(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      push(std::move(job));
    }
    ready_.notify_one();
  }

  // Queues the job when there is room for it now; false, with the job dropped, when
  // most_waiting jobs wait already. For callers that must not wait for room.
  bool try_add(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!has_room()) return false;
      push(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

  // Waits until every job handed over so far has run.
  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  // Called with mutex_ held.
  bool has_room() const { return most_waiting_ == 0 || jobs_.size() < most_waiting_; }

  // Called with mutex_ held.
  void push(std::function<void()> job) {
    jobs_.push_back(std::move(job));
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Short rounds, so that quitting is seen without a wake-up.
        if (!ready_.wait_for(lock, std::chrono::milliseconds(500), [this] { return !jobs_.empty(); })) {
          if (!quitting()) continue;
          running_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
      }
      room_.notify_all();
      try {
        job();
      } catch (const std::exception& error) {
        std::cout << name_ << " failed: " << error.what() << std::endl;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  const std::string name_;
  const std::size_t most_waiting_;
  std::mutex mutex_;  // leaf lock over jobs_, running_ and busy_
  std::condition_variable ready_;
  std::condition_variable room_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;  // a thread runs (or is about to run) the jobs
  bool busy_ = false;     // a job taken from the queue has not ended yet
};

}  // namespace quorlin
