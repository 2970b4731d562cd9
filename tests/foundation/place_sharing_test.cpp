#include "foundation/place_sharing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using quorlin::PlaceSharing;

// One step of a case: host (known since known) asks for a place at second at, or
// gives one of its places back; times repeats it.
struct step {
  enum { ask, give_back } what;
  std::string host;
  std::uint64_t known;
  int at;
  bool taken;  // what an ask must answer
  int times = 1;
};

step ask(const std::string& host, std::uint64_t known, int at, bool taken, int times = 1) {
  return step{step::ask, host, known, at, taken, times};
}
step give(const std::string& host, int at, int times = 1) { return step{step::give_back, host, 0, at, false, times}; }

// Hosts h<first>... h<first + count - 1>, each known since 100 + its number (after
// "b", known since 1), or known from nowhere, each asking once at second at.
std::vector<step> newcomers(int first, int count, int at, bool taken, bool known = true) {
  std::vector<step> steps;
  for (int n = first; n < first + count; ++n) {
    steps.push_back(ask("h" + std::to_string(n), known ? 100 + n : PlaceSharing::unknown, at, taken));
  }
  return steps;
}

// Each of those hosts gives one place back at second at.
std::vector<step> given_back(int first, int count, int at) {
  std::vector<step> steps;
  for (int n = first; n < first + count; ++n) steps.push_back(give("h" + std::to_string(n), at));
  return steps;
}

std::vector<step> join(const std::vector<std::vector<step>>& parts) {
  std::vector<step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// 16 places, 4 a host, as the chat worker has them.
TEST(PlaceSharing, AHostMetEarlierIsNeverKeptOutByNewcomers) {
  const PlaceSharing::clock::time_point t0{std::chrono::hours(1)};
  const struct {
    const char* what;
    std::vector<step> steps;
  } cases[] = {
      {"a host takes its share and no more", {ask("b", 1, 0, true, 4), ask("b", 1, 0, false)}},
      {"newcomers fill every place while nobody met before them finds the line full",
       join({{ask("b", 1, 0, true)}, newcomers(0, 15, 0, true), newcomers(15, 1, 0, false)})},
      {"a host met before them that found no room gets the next places that come back",
       {ask("h0", 100, 0, true, 4), ask("h1", 101, 0, true, 4), ask("h2", 102, 0, true, 4),
        ask("h3", 103, 0, true, 4), ask("b", 1, 1, false), give("h0", 2), ask("h0", 100, 2, false),
        ask("h4", 104, 2, false), ask("b", 1, 5, true), give("h1", 6, 4), ask("h1", 101, 6, false),
        ask("b", 1, 7, true, 3), ask("b", 1, 7, false), give("h2", 8), ask("h1", 101, 8, true)}},
      {"beyond the share kept for it, newcomers take what is free",
       join({newcomers(0, 16, 0, true), {ask("b", 1, 1, false)}, given_back(0, 8, 2), newcomers(16, 4, 2, true),
             newcomers(20, 1, 2, false), {ask("b", 1, 3, true, 4), ask("b", 1, 3, false)}})},
      {"places kept for a host are free again once it has not asked for a while",
       join({newcomers(0, 16, 0, true), {ask("b", 1, 1, false), give("h0", 2)}, newcomers(16, 1, 30, false),
             newcomers(16, 1, 31, true)})},
      {"a host counts as known since the earliest of its devices",
       join({newcomers(0, 16, 0, true), {ask("b", 500, 1, false), ask("b", 1, 1, false), give("h0", 2)},
             newcomers(16, 1, 2, false), {ask("b", 500, 3, true)}})},
      {"hosts known from nowhere keep nothing from each other",
       join({newcomers(0, 16, 0, true, false), newcomers(16, 1, 0, false, false), given_back(0, 1, 1),
             newcomers(17, 1, 1, true, false)})},
      {"a flood of newcomers that find no room makes nobody forget a host met before them",
       join({newcomers(0, 16, 0, true), {ask("b", 1, 1, false)}, newcomers(16, 400, 2, false), given_back(0, 1, 3),
             newcomers(500, 1, 3, false), {ask("b", 1, 4, true)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlaceSharing places(16, 4);
    std::size_t waiting = 0;
    int number = 0;
    for (const step& s : c.steps) {
      ++number;
      for (int n = 0; n < s.times; ++n) {
        if (s.what == step::give_back) {
          places.give_back(s.host);
          --waiting;
          continue;
        }
        const bool taken = places.take(s.host, s.known, waiting, t0 + std::chrono::seconds(s.at));
        EXPECT_EQ(taken, s.taken) << "step " << number << ": " << s.host << " at " << s.at << " s, ask " << n + 1;
        waiting += taken;
      }
    }
  }
}

// Without a bound of its own per host nothing is kept for anyone; without places
// there is no bound at all.
TEST(PlaceSharing, WithoutBoundsEveryAskIsTaken) {
  const PlaceSharing::clock::time_point now{};
  PlaceSharing no_share(3, 0), no_bound(0, 0);
  for (std::size_t waiting = 0; waiting < 3; ++waiting) {
    EXPECT_TRUE(no_share.take("h" + std::to_string(waiting), 10 - waiting, waiting, now));
  }
  EXPECT_FALSE(no_share.take("first", 0, 3, now));
  for (std::size_t waiting = 0; waiting < 100; ++waiting) EXPECT_TRUE(no_bound.take("one", 5, waiting, now));
}

}  // namespace
