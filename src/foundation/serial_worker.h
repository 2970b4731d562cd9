#pragma once
// One thread that runs the jobs handed to it one at a time, in the order in which
// they were handed over, whichever thread handed them; jobs handed over for several
// callers (try_add_for) wait in a line per caller and are taken in turns, one of each
// caller that has any waiting, each caller's in its own order, bounded by caller as
// HostTurns says. For work that a request starts but its reply must not wait for.
// The thread starts with the first job and ends once the program quits and no job is
// left (seen within half a second); a job handed over later starts it again. It is
// never joined, so the worker must outlive it: allocate it once and never destroy it.
//
// A job may stand for work already acknowledged to someone else, so quitting drops
// none: the stop calls finish() once nothing hands over jobs any more.
//
// This layer does not know where the quitting flag lives: the owner names the
// test, e.g. SerialWorker<quorlin::quitting>.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "foundation/host_turns.h"

namespace quorlin {

template <bool (*quitting)()>
class SerialWorker {
 public:
  // most_waiting: how many jobs may wait at once (0 for no bound); add() waits for
  // room beyond that, so that callers faster than the jobs cannot pile them up.
  // add_at_once() never waits: it is for callers that must not, whose jobs come at
  // a person's pace. shares: what the callers of try_add_for may hold, each and in
  // all (HostTurns), in place of most_waiting.
  explicit SerialWorker(std::string name, std::size_t most_waiting = 0, host_shares shares = {})
      : name_(std::move(name)), most_waiting_(most_waiting), lines_(shares) {}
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

  // Queues the job of caller (a host, never ""), weighing bytes, to be taken in
  // caller's turn, when caller has room for it now (HostTurns); false, with the job
  // dropped, when not. A caller that holds nothing finds room while the bounds in all
  // allow: only one that holds its share is turned away.
  bool try_add_for(const std::string& caller, std::size_t bytes, std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!lines_.offer(caller, bytes, queued{handed_ + 1, std::move(job)})) return false;
      handed();
    }
    ready_.notify_one();
    return true;
  }

  // How many jobs wait to be taken (not those running). For tests.
  std::size_t waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

  // Waits until every job handed over so far has run.
  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return lines_.empty() && !busy_; });
  }

  // Waits until every job handed over before the call has run, whoever's turn the
  // later ones wait for; returns early once the program quits.
  void wait_for_earlier() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t last = handed_;
    while (!idle_.wait_for(lock, std::chrono::milliseconds(100),
                           [&] { return unfinished_.empty() || *unfinished_.begin() > last; })) {
      if (quitting()) return;
    }
  }

 private:
  struct queued {
    std::uint64_t number;
    std::function<void()> job;
  };

  // Called with mutex_ held.
  bool has_room() const { return most_waiting_ == 0 || lines_.size() < most_waiting_; }

  // Queues one job of no caller's. Called with mutex_ held.
  void push(std::function<void()> job) {
    lines_.put(queued{handed_ + 1, std::move(job)});
    handed();
  }

  // The job numbered handed_ + 1 was queued. Called with mutex_ held.
  void handed() {
    unfinished_.insert(++handed_);
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

  void run() {
    for (;;) {
      queued next{};
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Short rounds, so that quitting is seen without a wake-up.
        if (!ready_.wait_for(lock, std::chrono::milliseconds(500), [this] { return !lines_.empty(); })) {
          if (!quitting()) continue;
          running_ = false;
          return;
        }
        next = lines_.take();
        busy_ = true;
      }
      room_.notify_all();
      try {
        next.job();
      } catch (const std::exception& error) {
        std::cout << name_ << " failed: " << error.what() << std::endl;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        unfinished_.erase(next.number);
      }
      idle_.notify_all();
    }
  }

  const std::string name_;
  const std::size_t most_waiting_;
  std::mutex mutex_;  // leaf lock over what follows
  HostTurns<queued> lines_;  // the jobs waiting, by caller
  std::condition_variable ready_;
  std::condition_variable room_;
  std::condition_variable idle_;
  std::uint64_t handed_ = 0;  // the number of the last job handed over
  std::set<std::uint64_t> unfinished_;  // numbers of the jobs handed over and not yet run
  bool running_ = false;  // a thread runs (or is about to run) the jobs
  bool busy_ = false;     // a job taken from the queue has not ended yet
};

}  // namespace quorlin
