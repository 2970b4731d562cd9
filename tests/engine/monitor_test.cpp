#include "engine/monitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using quorlin::network_change;
using quorlin::network_watch;
using Addresses = std::vector<std::string>;

constexpr std::uint64_t kHalfHour = 1800000;

struct Reading {
  Addresses addresses;
  std::string identity;
  std::uint64_t now;
  network_change expected;
};

struct Case {
  const char* name;
  std::vector<Reading> readings;  // one pass of the monitor each, in order
};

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

}  // namespace
