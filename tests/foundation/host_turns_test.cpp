#include "foundation/host_turns.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace {

using quorlin::host_shares;
using Turns = quorlin::HostTurns<std::string>;

// One step of a case: a host offers a job of some bytes (the job is named
// "<host>-<its number>"), the owner puts one of its own ("own-<number>"), or the
// worker takes the next job; times repeats it.
struct step {
  enum { offer, put, take } what;
  std::string host;        // offer: who
  std::size_t bytes = 0;   // offer: its weight
  bool taken = false;      // offer: what it must answer
  std::string job;         // take: the job it must give
  int times = 1;
};

step offer(const std::string& host, std::size_t bytes, bool taken, int times = 1) {
  return step{step::offer, host, bytes, taken, "", times};
}
step put(int times = 1) { return step{step::put, "", 0, false, "", times}; }
step take(const std::string& job) { return step{step::take, "", 0, false, job, 1}; }

// Hosts h<first> .. h<first + count - 1>, each offering one job of bytes.
std::vector<step> crowd(int first, int count, std::size_t bytes, bool taken) {
  std::vector<step> steps;
  for (int n = first; n < first + count; ++n) steps.push_back(offer("h" + std::to_string(n), bytes, taken));
  return steps;
}

// Takes of those hosts' first jobs, in their order.
std::vector<step> crowd_taken(int first, int count) {
  std::vector<step> steps;
  for (int n = first; n < first + count; ++n) steps.push_back(take("h" + std::to_string(n) + "-1"));
  return steps;
}

std::vector<step> join(const std::vector<std::vector<step>>& parts) {
  std::vector<step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct turns_case {
  const char* what;
  host_shares bounds;
  std::vector<step> steps;
};

void run(const turns_case& c) {
  SCOPED_TRACE(c.what);
  Turns turns(c.bounds);
  std::map<std::string, int> numbers;  // jobs named so far, by host
  std::size_t waiting = 0;
  int number = 0;
  for (const step& s : c.steps) {
    ++number;
    for (int n = 0; n < s.times; ++n) {
      const std::string where = "step " + std::to_string(number) + ", time " + std::to_string(n + 1);
      switch (s.what) {
        case step::offer: {
          const std::string job = s.host + "-" + std::to_string(numbers[s.host] + 1);
          const bool taken = turns.offer(s.host, s.bytes, std::string(job));
          EXPECT_EQ(taken, s.taken) << where << ": " << job;
          if (taken) {
            ++numbers[s.host];
            ++waiting;
          }
          break;
        }
        case step::put:
          turns.put("own-" + std::to_string(++numbers["own"]));
          ++waiting;
          break;
        case step::take:
          ASSERT_FALSE(turns.empty()) << where;
          EXPECT_EQ(turns.take(), s.job) << where;
          --waiting;
          break;
      }
      EXPECT_EQ(turns.size(), waiting) << where;
      EXPECT_EQ(turns.empty(), waiting == 0) << where;
    }
  }
}

// The order in which jobs are taken: in turns by host, each host's in its own order,
// whenever a host came and however many jobs the others hold; with a quantum, by the
// bytes of the jobs.
TEST(HostTurns, HostsWithJobsWaitingTakeTurnsAndALateHostWaitsOneRoundOfTheOthers) {
  const turns_case cases[] = {
      {"each host's in its own order, one of each host in turn",
       {},
       {offer("a", 1, true, 3), offer("b", 1, true, 2), take("a-1"), offer("c", 1, true), take("b-1"), take("a-2"),
        take("c-1"), take("b-2"), take("a-3")}},
      {"a host that had nothing waiting joins at the end of the turns",
       {},
       {offer("a", 1, true, 2), take("a-1"), offer("b", 1, true), take("a-2"), take("b-1"), offer("a", 1, true),
        take("a-3")}},
      // A hundred hosts hold their share each; a host coming after them all gets a
      // place and is served after one job of each, not after their 400.
      {"a late host waits one turn of the others, not their backlog",
       {4, 256, 0},
       join({crowd(0, 100, 1, true), crowd(0, 100, 1, true), crowd(0, 100, 1, true), crowd(0, 100, 1, true),
             crowd(0, 100, 1, false), {offer("late", 1, true)}, crowd_taken(0, 100), {take("late-1")}})},
      // Given 10 bytes a turn, a line serves what that covers and keeps the rest.
      {"by deficit round robin, small jobs go several a turn and large ones wait for their bytes",
       {0, 0, 0, 10},
       {offer("a", 30, true, 2), offer("b", 5, true, 3), take("b-1"), take("b-2"), take("b-3"), take("a-1"),
        offer("b", 11, true), take("b-4"), take("a-2")}},
      // Forty hosts each with jobs of a whole quantum: a late host's three short jobs
      // go in its first turn, after one round.
      {"a late host's few short jobs go in one turn after one round of the others",
       {4, 256, 0, 16},
       join({crowd(0, 40, 16, true), crowd(0, 40, 16, true), {offer("late", 5, true, 3)}, crowd_taken(0, 40),
             {take("late-1"), take("late-2"), take("late-3")}})},
      {"a late host's short jobs go ahead of large offers still saving for their bytes",
       {4, 256, 0, 16},
       join({crowd(0, 40, 80, true), crowd(0, 40, 80, true), {offer("late", 5, true, 3)},
             {take("late-1"), take("late-2"), take("late-3")}, crowd_taken(0, 40)})},
      {"a line that had nothing waiting keeps nothing of what it was given",
       {0, 0, 0, 10},
       {offer("a", 4, true), take("a-1"), offer("a", 15, true), offer("b", 10, true), take("b-1"), take("a-2")}},
      {"the owner's jobs take their turn too, past every bound",
       {1, 1, 1},
       {put(3), offer("a", 1, true), offer("b", 1, false), take("own-1"), take("a-1"), take("own-2"), take("own-3")}},
  };
  for (const auto& c : cases) run(c);
}

// Who gets a place: a host holding nothing does, up to the bounds in all; the only
// host turned away under a flood is one that holds its share, and refusals keep
// nothing for anyone.
TEST(HostTurns, AHostHoldingNothingFindsAPlaceAndOnlyAHostHoldingItsShareIsTurnedAway) {
  const turns_case cases[] = {
      {"a host holds its share and no more, whatever the others hold",
       {4, 256, 0},
       {offer("a", 1, true, 4), offer("a", 1, false), offer("b", 1, true, 4), offer("b", 1, false), take("a-1"),
        offer("a", 1, true), offer("a", 1, false)}},
      // Four hosts turned away in bursts, again and again: a host coming later still
      // gets its whole share at once, and they get places again as theirs are taken.
      {"bursts of refused hosts keep no place from a later one",
       {4, 256, 0},
       join({{offer("h0", 1, true, 4), offer("h1", 1, true, 4), offer("h2", 1, true, 4), offer("h3", 1, true, 4)},
             {offer("h0", 1, false, 3), offer("h1", 1, false, 3), offer("h2", 1, false, 3), offer("h3", 1, false, 3)},
             {offer("late", 1, true, 4), offer("late", 1, false)},
             crowd_taken(0, 4),
             {take("late-1"), offer("h0", 1, true), offer("h0", 1, false), offer("late", 1, true),
              offer("late", 1, false)}})},
      {"past the bound on hosts a newcomer waits until a host holds nothing",
       {4, 3, 0},
       {offer("a", 1, true, 2), offer("b", 1, true), offer("c", 1, true), offer("d", 1, false), offer("a", 1, true),
        take("a-1"), offer("d", 1, false), take("b-1"), offer("d", 1, true), offer("e", 1, false)}},
      // 100 bytes: jobs beyond a host's first fill 50 at most, so that a first job
      // finds the other half.
      {"jobs beyond a host's first leave half the bytes to first jobs",
       {4, 256, 100},
       {offer("a", 30, true), offer("a", 20, true), offer("a", 1, false), offer("c", 45, true), offer("d", 6, false),
        offer("d", 5, true), offer("e", 1, false), take("a-1"), offer("e", 30, true), offer("b", 1, false),
        take("c-1"), offer("b", 1, true), offer("a", 1, false), offer("f", 1, true)}},
      {"a first job larger than all the bytes is never taken",
       {4, 256, 100},
       {offer("a", 101, false), offer("a", 100, true), offer("b", 1, false), take("a-1"), offer("b", 1, true)}},
      {"without bounds every offer is taken", {}, join({crowd(0, 300, 1000000, true), {offer("a", 1, true, 100)}})},
  };
  for (const auto& c : cases) run(c);
}

}  // namespace
