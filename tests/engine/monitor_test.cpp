/*
 * Runs scripted passes with invented clock values through the monitor's network check and its
 * retry pacing, and compares what each pass reports or asks for. Addresses, identity and time are
 * all passed in as arguments, so the half-hour and ten-minute waits are tested without waiting.
 * What one pass remembers for the next lives in a network_watch or delivery_retries object, so the
 * order of passes in a script matters and each script starts with a new object.
 */
#include "engine/monitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using quorlin::network_change;
using quorlin::network_watch;
using Addresses = std::vector<std::string>;

// In milliseconds, 30 * 60 * 1000. The limit is exclusive: a pass exactly this long after the last
// raise expects none, one millisecond later expects half_hour, and that raise starts the wait
// anew.
constexpr std::uint64_t kHalfHour = 1800000;

struct Reading {
  // Order counts: the same two addresses swapped are expected to be reported as a change.
  Addresses addresses;
  std::string identity;
  std::uint64_t now;
  // A pass reports a single change. When addresses and identity are both new, the addresses win
  // and the identity must still count as new on the next pass, here at t0 + 5000.
  network_change expected;
};

struct Case {
  const char* name;
  std::vector<Reading> readings;  // one pass of the monitor each, in order
};

// Must stay well above 60000: scripts subtract up to that much to set the clock back, and the
// unsigned type would wrap to a huge time.
const std::uint64_t t0 = 1700000000000;

TEST(CheckNetwork, RaisesOnChangesAndOtherwiseEveryHalfHour) {
  const Case cases[] = {
      {"first pass with a network", {{{"10.0.0.255"}, "", t0, network_change::broadcast_addresses}}},
      {"first pass without any network", {{{}, "", t0, network_change::half_hour}}},
      {"unchanged network waits for more than half an hour",
       {{{"10.0.0.255"}, "", t0, network_change::broadcast_addresses},
        {{"10.0.0.255"}, "", t0 + 5000, network_change::none},
        {{"10.0.0.255"}, "", t0 + kHalfHour, network_change::none},
        {{"10.0.0.255"}, "", t0 + kHalfHour + 1, network_change::half_hour},
        {{"10.0.0.255"}, "", t0 + kHalfHour + 2, network_change::none}}},
      {"on Wi-Fi the identity is taken up one pass after the addresses",
       {{{"10.0.0.255"}, "Homeaa:bb", t0, network_change::broadcast_addresses},
        {{"10.0.0.255"}, "Homeaa:bb", t0 + 5000, network_change::identity},
        {{"10.0.0.255"}, "Homeaa:bb", t0 + 10000, network_change::none}}},
      {"another access point of the same network",
       {{{"10.0.0.255"}, "", t0, network_change::broadcast_addresses},
        {{"10.0.0.255"}, "Homeaa:bb", t0 + 1, network_change::identity},
        {{"10.0.0.255"}, "Homeaa:cc", t0 + 2, network_change::identity}}},
      {"the same addresses in another order",
       {{{"10.0.0.255", "10.1.0.255"}, "", t0, network_change::broadcast_addresses},
        {{"10.1.0.255", "10.0.0.255"}, "", t0 + 1, network_change::broadcast_addresses}}},
      {"an interface that goes away",
       {{{"10.0.0.255", "10.1.0.255"}, "", t0, network_change::broadcast_addresses},
        {{"10.0.0.255"}, "", t0 + 1, network_change::broadcast_addresses},
        {{"10.0.0.255"}, "", t0 + 2, network_change::none}}},
      {"a clock set back counts as time passed",
       {{{"10.0.0.255"}, "", t0, network_change::broadcast_addresses},
        {{"10.0.0.255"}, "", t0 - 1000, network_change::half_hour},
        {{"10.0.0.255"}, "", t0, network_change::none}}},
  };
  for (const Case& c : cases) {
    network_watch watch;
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      const Reading& r = c.readings[i];
      EXPECT_EQ(quorlin::check_network(watch, r.addresses, r.identity, r.now), r.expected)
          << c.name << ", pass " << i + 1;
    }
  }
}

// Each pass of the monitor, every 5 s: whether it asked for refused notices to be sent
// again, and what that ask found.
struct NoticePass {
  std::uint64_t now;
  bool asks;
  bool found_refused;  // only read when it asks
};

// Refused asks are spaced 5, 10, 20, 40, 80, 160 and 320 s apart, then 600 s instead of 640.
// Unlike the half hour, the limit is inclusive: 1234999 is too early, 1235000 asks. An ask that
// finds nothing refused ends the slowdown, so 35000 is followed by 40000.
TEST(RefusedNotices, AreAskedForAgainLessOftenWhileTheyKeepBeingRefused) {
  const struct {
    const char* name;
    std::vector<NoticePass> passes;
  } cases[] = {
      {"none refused: every pass looks", {{t0, true, false}, {t0 + 5000, true, false}, {t0 + 10000, true, false}}},
      {"waits double while refused: 5 s, 10 s, 20 s",
       {{t0, true, true},
        {t0 + 5000, true, true},
        {t0 + 10000, false, false},
        {t0 + 15000, true, true},
        {t0 + 20000, false, false},
        {t0 + 30000, false, false},
        {t0 + 35000, true, false},
        {t0 + 40000, true, false}}},
      {"the wait ends at ten minutes",
       {{t0, true, true},
        {t0 + 5000, true, true},
        {t0 + 15000, true, true},
        {t0 + 35000, true, true},
        {t0 + 75000, true, true},
        {t0 + 155000, true, true},
        {t0 + 315000, true, true},
        {t0 + 635000, true, true},
        {t0 + 1234999, false, false},
        {t0 + 1235000, true, true},
        {t0 + 1834999, false, false},
        {t0 + 1835000, true, false}}},
      {"a clock set back further than the wait asks at once",
       {{t0, true, true}, {t0 - 60000, true, true}, {t0 - 59000, false, false}}},
  };
  for (const auto& c : cases) {
    quorlin::delivery_retries retries;
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      const NoticePass& p = c.passes[i];
      // Stays false when the wait is not over, as the callback is then not called.
      bool asked = false;
      quorlin::retry_refused_deliveries_paced(retries, p.now, [&] {
        asked = true;
        // The answer sets the pace: true lengthens the wait before the next ask, false drops it.
        return p.found_refused;
      });
      EXPECT_EQ(asked, p.asks) << c.name << ", pass " << i + 1;
    }
  }
}

// A chat or an offer that a peer was too busy for is asked for again at every pass,
// 5 s apart, however long the peer stays busy and whatever the refused notices'
// wait has grown to meanwhile; those keep their own, slower pace.
TEST(BusyDeliveries, AreAskedForAgainAtEveryPassBesideTheNoticesPace) {
  quorlin::delivery_retries retries;
  std::vector<std::uint64_t> busy_asks, notice_asks;
  for (std::uint64_t now = t0; now <= t0 + 60000; now += 5000) {
    // The notices' callback comes first, the busy one second; both have the same shape, so
    // swapping them would still compile.
    quorlin::retry_deliveries(
        retries, now,
        [&] {
          notice_asks.push_back(now - t0);
          // Always refused, so the notices' wait keeps growing while the busy asks run beside it.
          return true;
        },
        [&] {
          busy_asks.push_back(now - t0);
          return true;
        });
  }
  std::vector<std::uint64_t> every_pass;
  for (std::uint64_t at = 0; at <= 60000; at += 5000) every_pass.push_back(at);
  EXPECT_EQ(busy_asks, every_pass);
  // Gaps of 5, 10 and 20 s; the next ask, 40 s on, would fall at 75000, after the loop's last pass
  // at 60000.
  EXPECT_EQ(notice_asks, (std::vector<std::uint64_t>{0, 5000, 15000, 35000}));
}

}  // namespace
