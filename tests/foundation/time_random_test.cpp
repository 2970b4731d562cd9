/*
 * Checks the millisecond clock, the bounded random numbers and the conversion of a time to a local
 * calendar day. The random tests work on the generator that random_int draws from: they seed it,
 * copy it or compare its state, which makes exact and statistical expectations repeatable. The day
 * tests depend on the process-wide TZ setting, which LocalZone changes and puts back around each
 * case.
 */
#include "foundation/time_random.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace {

using quorlin::int_utils::random_int;
using quorlin::int_utils::rng;

// The reading must fall between two taken directly before and after it. Thirteen digits tell
// milliseconds from seconds, which have ten at present.
TEST(Clock, ReadsTheWallClockInMilliseconds) {
  auto wall_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = wall_ms();
  const std::uint64_t now = quorlin::milliseconds_since_epoch();
  const std::uint64_t after = wall_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(std::to_string(now).size(), 13u);
}

TEST(RandomInt, EqualBoundsGiveThatValueWithoutADraw) {
  for (std::int32_t v : {5, 0, -7, INT_MIN, INT_MAX}) {
    // A copy of the whole generator state shows whether a draw was made, which the returned value
    // alone could not.
    const std::mt19937 before = rng;
    EXPECT_EQ(random_int(v, v), v);
    EXPECT_TRUE(before == rng) << "the generator advanced for " << v;
  }
}

TEST(RandomInt, StaysInsideTheBoundsEitherWayRound) {
  struct Case {
    std::int32_t low, high;
  } cases[] = {{1, 10}, {10, 1}, {-3, 2}, {0, 1}, {INT_MAX - 1, INT_MAX}, {INT_MIN, INT_MIN + 2}, {-5, -9}};
  for (const auto& c : cases) {
    const std::int32_t lo = std::min(c.low, c.high), hi = std::max(c.low, c.high);
    std::map<std::int32_t, int> seen;
    for (int i = 0; i < 2000; ++i) {
      std::int32_t v = random_int(c.low, c.high);
      ASSERT_GE(v, lo);
      ASSERT_LE(v, hi);
      ++seen[v];
    }
    // The widest range here has ten values, so 2000 draws practically always meet each one, and a
    // bound that is never returned shows up as a missing value.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(hi - lo + 1)) << c.low << ".." << c.high;
  }
}

TEST(RandomInt, EveryValueEquallyLikely) {
  rng.seed(424242);
  std::map<std::int32_t, int> counts;
  const int draws = 100000;
  for (int i = 0; i < draws; ++i) ++counts[random_int(1, 10)];
  ASSERT_EQ(counts.size(), 10u);
  // Allows 5 percent, 500 either side of 10000. The expected spread is about 95, so an even
  // generator stays well inside.
  for (auto [value, count] : counts) EXPECT_NEAR(count, draws / 10, draws / 10 / 20) << value;

  // Three quarters of 2^32 values: a plain remainder would put half the draws in the
  // lowest third of the range instead of a third.
  const std::int32_t low = INT_MIN, high = static_cast<std::int32_t>(0x80000000u + (3u << 30) - 1);
  int lowest_third = 0;
  for (int i = 0; i < 30000; ++i) {
    std::int32_t v = random_int(low, high);
    ASSERT_LE(v, high);
    // Subtracting as unsigned gives the distance from low without signed overflow; distances below
    // 2^30 are the lowest third.
    if (static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(low) < (1u << 30)) ++lowest_third;
  }
  // An even draw gives about 10000 and a plain remainder about 15000, so a margin of 600 separates
  // the two clearly.
  EXPECT_NEAR(lowest_third, 10000, 600);
}

// The full range takes every generator output as it is, so both extremes occur.
TEST(RandomInt, FullRangeUsesEveryOutput) {
  rng.seed(99);
  // Copied before the first draw, so it yields the same outputs that random_int is about to use.
  // Output 0 maps to INT_MIN and 0xFFFFFFFF to INT_MAX.
  std::mt19937 copy = rng;
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t out = static_cast<std::uint32_t>(copy());
    EXPECT_EQ(random_int(INT_MIN, INT_MAX), static_cast<std::int32_t>(0x80000000u + out));
  }
}

TEST(RandomInt, ConcurrentDrawsStayInRange) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element, and the counts are read only after the joins, so they
  // need no lock.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&bad, t] {
      for (int i = 0; i < 20000; ++i) {
        std::int32_t v = random_int(-100, 100);
        if (v < -100 || v > 100) ++bad[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// Sets TZ for one test and restores the old zone afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  // Tells a TZ that was not set from one set to empty text, since the destructor must unset the
  // first and restore the second.
  bool had_ = false;
};

// A day starts at local midnight: nine hours east that is 15:00 UTC, so day - 9 * 3600000 is
// already the 2nd and one millisecond less is still the 1st. The time 1700000000000 is 22:13 UTC
// on the 14th, which is the 15th only in the eastern zone.
TEST(MillisecondsToDay, LocalCalendarDay) {
  const std::uint64_t day = 86400000;
  struct Case {
    const char* zone;
    std::uint64_t time;
    const char* expected;
  } cases[] = {
      {"UTC0", 0, "19700101"},
      {"WST5", 0, "19691231"},   // five hours west of UTC
      {"EST-9", 0, "19700101"},  // nine hours east
      {"UTC0", day - 1, "19700101"},
      {"UTC0", day - 500, "19700101"},
      {"UTC0", day, "19700102"},
      {"EST-9", day - 9 * 3600000 - 1, "19700101"},
      {"EST-9", day - 9 * 3600000, "19700102"},
      {"UTC0", 1700000000000, "20231114"},
      {"WST5", 1700000000000, "20231114"},
      {"EST-9", 1700000000000, "20231115"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.zone);
    EXPECT_EQ(quorlin::string_utils::milliseconds_to_day(c.time), c.expected) << c.zone << " " << c.time;
  }
}

}  // namespace
