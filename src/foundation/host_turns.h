#pragma once
// Jobs waiting for one worker, in a line per host (an address; an IPv6 /64), taken
// in turns: the next job is the first of the host whose turn it is, and a host with
// more waiting comes again after every other host with jobs waiting. A job of any
// host therefore waits at most one job of each of the others, however many jobs,
// device ids or addresses they hold and whenever their devices were met.
//
// What waits is bounded by host, never by when a host came: a host holds at most its
// share of jobs, and one holding none gets a place for its first job while fewer than
// most_hosts hosts hold any and the bytes held leave room for it. Jobs beyond a host's
// first may fill only half of those bytes, so that the other half is there for the
// first jobs of hosts holding none: under a flood, the only host turned away is one
// that holds its share. A host with nothing waiting holds nothing, and nothing is
// remembered of it.
//
// The owner's own jobs (put) wait in a line of their own, which takes its turn too,
// outside every bound.
//
// Not thread-safe: its owner calls it under its own lock.

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace quorlin {

// The bounds of HostTurns; 0 for none.
struct host_shares {
  std::size_t share = 0;       // jobs one host may hold at once
  std::size_t most_hosts = 0;  // hosts holding jobs at once
  std::size_t most_bytes = 0;  // bytes of the jobs held in all
};

template <typename Job>
class HostTurns {
 public:
  explicit HostTurns(host_shares bounds) : bounds_(bounds) {}

  // Whether a job of host weighing bytes may wait now.
  bool has_room(const std::string& host, std::size_t bytes) const {
    const auto found = lines_.find(host);
    const std::size_t holding = found == lines_.end() ? 0 : found->second.held;
    if (bounds_.share > 0 && holding >= bounds_.share) return false;
    if (holding == 0 && bounds_.most_hosts > 0 && hosts_ >= bounds_.most_hosts) return false;
    if (bounds_.most_bytes == 0) return true;
    const std::size_t room = holding == 0 ? bounds_.most_bytes : bounds_.most_bytes / 2;
    return bytes_ <= room && bytes <= room - bytes_;
  }

  // Queues the job of host (never "") at the end of its line when it has room
  // (has_room); false, with the job left alone, when not.
  bool offer(const std::string& host, std::size_t bytes, Job&& job) {
    if (!has_room(host, bytes)) return false;
    line& own = join(host);
    if (own.held++ == 0) ++hosts_;
    bytes_ += bytes;
    own.jobs.push_back(waiting{bytes, true, std::move(job)});
    ++count_;
    return true;
  }

  // Queues one of the owner's own jobs, past every bound.
  void put(Job&& job) {
    join(own_line).jobs.push_back(waiting{0, false, std::move(job)});
    ++count_;
  }

  bool empty() const { return turns_.empty(); }

  // Jobs waiting, the owner's own included.
  std::size_t size() const { return count_; }

  // Takes the first job of the line whose turn it is; that line's turn comes again
  // after the others' when it has more. Only when not empty().
  Job take() {
    const std::string host = std::move(turns_.front());
    turns_.pop_front();
    auto found = lines_.find(host);
    line& own = found->second;
    waiting next = std::move(own.jobs.front());
    own.jobs.pop_front();
    --count_;
    if (next.held) {
      if (--own.held == 0) --hosts_;
      bytes_ -= next.bytes;
    }
    if (own.jobs.empty()) {
      lines_.erase(found);
    } else {
      turns_.push_back(host);
    }
    return std::move(next.job);
  }

 private:
  struct waiting {
    std::size_t bytes;
    bool held;  // it holds a place of its host's (offer)
    Job job;
  };
  struct line {
    std::deque<waiting> jobs;
    std::size_t held = 0;  // jobs of offer's among them
  };

  // No host's name: a host is named by its address.
  static constexpr const char* own_line = "";

  // The line of host, which joins the turns at their end when it had nothing waiting.
  line& join(const std::string& host) {
    line& own = lines_[host];
    if (own.jobs.empty()) turns_.push_back(host);
    return own;
  }

  const host_shares bounds_;
  std::map<std::string, line> lines_;  // only lines with jobs waiting
  std::deque<std::string> turns_;      // the lines with jobs waiting, whose turn comes in this order
  std::size_t hosts_ = 0;              // lines holding jobs of offer's
  std::size_t bytes_ = 0;              // bytes of all those jobs
  std::size_t count_ = 0;              // jobs waiting
};

}  // namespace quorlin
