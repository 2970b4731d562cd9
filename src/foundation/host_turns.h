#pragma once
// Jobs waiting for one worker, in a line per host (an address; an IPv6 /64), taken
// in turns by deficit round robin: at its turn a line is given quantum bytes, and
// serves its first jobs while what it was given covers them; what is left is kept for
// its next turn while it has jobs waiting. So every host with jobs waiting has its
// turn, whenever it came: a host's few short chats go in one turn, and a host posting
// large offers has one served every few turns. A job of any host waits at most one
// round of the others, however many jobs, device ids or addresses they hold and
// whenever their devices were met. Without a quantum, each turn serves one job.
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
// one job a turn, outside every bound.
//
// Not thread-safe: its owner calls it under its own lock.

#include <algorithm>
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
  std::size_t quantum = 0;     // bytes a line is given at each turn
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
    own.jobs.push_back(waiting{bytes, cost(bytes), true, std::move(job)});
    ++count_;
    return true;
  }

  // Queues one of the owner's own jobs, past every bound.
  void put(Job&& job) {
    join(own_line).jobs.push_back(waiting{0, given(), false, std::move(job)});
    ++count_;
  }

  bool empty() const { return turns_.empty(); }

  // Jobs waiting, the owner's own included.
  std::size_t size() const { return count_; }

  // Takes the next job of the line whose turn it is (see above). Only when not empty().
  Job take() {
    for (;;) {
      const auto found = lines_.find(turns_.front());
      line& own = found->second;
      if (!own.in_turn) {
        own.deficit += given();
        own.in_turn = true;
      }
      if (own.deficit < own.jobs.front().cost) {
        end_turn(own);
        continue;
      }
      waiting next = std::move(own.jobs.front());
      own.jobs.pop_front();
      own.deficit -= next.cost;
      --count_;
      if (next.held) {
        if (--own.held == 0) --hosts_;
        bytes_ -= next.bytes;
      }
      if (own.jobs.empty()) {
        // A line with nothing waiting keeps nothing for later.
        lines_.erase(found);
        turns_.pop_front();
      } else if (own.deficit < own.jobs.front().cost) {
        end_turn(own);
      }
      return std::move(next.job);
    }
  }

 private:
  struct waiting {
    std::size_t bytes;
    std::size_t cost;  // of the line's turns
    bool held;         // it holds a place of its host's (offer)
    Job job;
  };
  struct line {
    std::deque<waiting> jobs;
    std::size_t held = 0;     // jobs of offer's among them
    std::size_t deficit = 0;  // given at its turns and not spent yet
    bool in_turn = false;     // it was given its share of this turn
  };

  // What a line is given at each turn, and what a job of bytes costs of it: without
  // a quantum, one job a turn.
  std::size_t given() const { return bounds_.quantum > 0 ? bounds_.quantum : 1; }
  std::size_t cost(std::size_t bytes) const { return bounds_.quantum > 0 ? std::max<std::size_t>(bytes, 1) : 1; }

  // The line at the front of the turns has had its turn: it goes to their end.
  void end_turn(line& own) {
    own.in_turn = false;
    turns_.push_back(std::move(turns_.front()));
    turns_.pop_front();
  }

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
