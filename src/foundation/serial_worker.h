#pragma once
// One thread that runs the jobs handed to it one at a time, in the order in which
// they were handed over, whichever thread handed them; jobs handed over for several
// callers (try_add_for) are taken in turns, one of each caller that has any waiting,
// each caller's in its own order, and share the places as PlaceSharing says. For
// work that a request starts but its reply must not wait for. The thread starts
// with the first job and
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
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "foundation/place_sharing.h"

namespace quorlin {

template <bool (*quitting)()>
class SerialWorker {
 public:
  // most_waiting: how many jobs may wait at once (0 for no bound); add() waits for
  // room beyond that, so that callers faster than the jobs cannot pile them up.
  // add_at_once() never waits: it is for callers that must not, whose jobs come at
  // a person's pace. most_per_caller: how many of them one caller of try_add_for
  // may have waiting (0 for no bound of its own).
  explicit SerialWorker(std::string name, std::size_t most_waiting = 0, std::size_t most_per_caller = 0)
      : name_(std::move(name)), most_waiting_(most_waiting), places_(most_waiting, most_per_caller) {}
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues the job and returns at once, or once there is room for it. A job that
  // throws is logged and dropped. Never call it from a job of the same worker.
  void add(std::function<void()> job) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [this] { return has_room(); });
      push("", std::move(job));
    }
    ready_.notify_one();
  }

  // Queues the job and returns at once, past the bound if need be; it runs in its
  // turn all the same. Never call it from a job of the same worker either.
  void add_at_once(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      push("", std::move(job));
    }
    ready_.notify_one();
  }

  // Queues the job when there is room for it now; false, with the job dropped, when
  // most_waiting jobs wait already. For callers that must not wait for room.
  bool try_add(std::function<void()> job) { return try_add_for("", PlaceSharing::unknown, std::move(job)); }

  // Queues the job of caller (a host), known since known (PlaceSharing), to be taken
  // in caller's turn, when there is room for it now: false, with the job dropped,
  // when most_waiting jobs wait already, caller has most_per_caller of them waiting,
  // or the places left are kept for callers known before it. One caller cannot
  // take every place, and callers known later cannot take those of one known before.
  bool try_add_for(const std::string& caller, std::uint64_t known, std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!places_.take(caller, known, count_, std::chrono::steady_clock::now())) return false;
      push(caller, std::move(job), true);
    }
    ready_.notify_one();
    return true;
  }

  // Forgets which callers of try_add_for found no room, as a restart does. For tests.
  void forget_refusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    places_.forget_refusals();
  }

  // How many jobs wait to be taken (not those running). For tests.
  std::size_t waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  // Waits until every job handed over so far has run.
  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0 && !busy_; });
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
    bool placed;  // it took a place of its caller's (try_add_for)
  };

  // Called with mutex_ held.
  bool has_room() const { return most_waiting_ == 0 || count_ < most_waiting_; }

  // Called with mutex_ held.
  void push(const std::string& caller, std::function<void()> job, bool placed = false) {
    std::deque<queued>& own = waiting_[caller];
    if (own.empty()) turns_.push_back(caller);
    own.push_back(queued{++handed_, std::move(job), placed});
    unfinished_.insert(handed_);
    ++count_;
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

  // The first waiting job of the caller whose turn it is; that caller's turn comes
  // again after the others' when it has more. Called with mutex_ held, jobs waiting.
  queued take() {
    const std::string caller = turns_.front();
    turns_.pop_front();
    auto own = waiting_.find(caller);
    queued next = std::move(own->second.front());
    own->second.pop_front();
    if (own->second.empty()) {
      waiting_.erase(own);
    } else {
      turns_.push_back(caller);
    }
    --count_;
    if (next.placed) places_.give_back(caller);
    return next;
  }

  void run() {
    for (;;) {
      queued next{};
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Short rounds, so that quitting is seen without a wake-up.
        if (!ready_.wait_for(lock, std::chrono::milliseconds(500), [this] { return count_ > 0; })) {
          if (!quitting()) continue;
          running_ = false;
          return;
        }
        next = take();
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
  PlaceSharing places_;  // of the callers of try_add_for
  std::condition_variable ready_;
  std::condition_variable room_;
  std::condition_variable idle_;
  std::map<std::string, std::deque<queued>> waiting_;  // by caller, each in its own order
  std::deque<std::string> turns_;  // the callers with jobs waiting, whose turn comes in this order
  std::size_t count_ = 0;          // jobs waiting
  std::uint64_t handed_ = 0;       // the number of the last job handed over
  std::set<std::uint64_t> unfinished_;  // numbers of the jobs handed over and not yet run
  bool running_ = false;  // a thread runs (or is about to run) the jobs
  bool busy_ = false;     // a job taken from the queue has not ended yet
};

}  // namespace quorlin
