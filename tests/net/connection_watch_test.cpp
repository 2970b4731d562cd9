#include "net/connection_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using quorlin::connection_watch::give_way;
using quorlin::connection_watch::held_connection;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Which connection of a full server makes room for a newcomer: the one that has
// moved the fewest bytes for the longest, whatever its address holds, while a
// device with a session keeps its own few.
TEST(ConnectionWatch, TheConnectionThatMovedTheLeastForTheLongestGivesWay) {
  const std::string device = "10.0.0.2", stranger = "10.0.0.9", crowd = "10.0.0.50";
  const held_connection fresh{stranger, 0, milliseconds(200)};
  // A body trickled at 1.3 kB/s for a minute, above the minimum rate.
  const held_connection slow_body{stranger, 78000, seconds(60)};
  const held_connection slower_body{"10.0.0.10", 60000, seconds(60)};
  const held_connection download{crowd, 50000000, seconds(60)};
  const held_connection idle{device, 2000, seconds(30)};
  const struct {
    const char* what;
    std::vector<held_connection> held;
    std::map<std::string, std::uint64_t> sessions;  // address, met order
    std::size_t gives_way;
  } cases[] = {
      {"nothing held", {}, {}, 0},
      {"the slowest body, not the newcomer before it or a download", {fresh, slow_body, slower_body, download}, {}, 2},
      {"of two that moved as little, the one held longer",
       {{stranger, 1000, seconds(10)}, {"10.0.0.11", 1000, seconds(20)}, {"10.0.0.12", 1000, seconds(15)}}, {}, 1},
      {"a connection that has just come keeps its place over one silent for a while",
       {{stranger, 0, milliseconds(100)}, {"10.0.0.11", 0, seconds(9)}}, {}, 1},
      {"one of an address holding two goes before one of a crowd that moves",
       {download, download, download, slow_body, download}, {}, 3},
      {"a device's idle connection at its session address is kept over a busier stranger",
       {idle, slow_body}, {{device, 0}}, 1},
      {"without a session the same idle connection goes", {idle, slow_body}, {}, 0},
      {"a device's own few are kept, the least of five goes",
       {{device, 9000, seconds(30)}, {device, 5000, seconds(30)}, {device, 1000, seconds(30)},
        {device, 7000, seconds(30)}, {device, 3000, seconds(30)}, slow_body, download, download},
       {{device, 0}}, 2},
      {"when every connection is a device's own, the least of them goes",
       {{device, 9000, seconds(30)}, {"10.0.0.3", 100, seconds(30)}, {device, 1000, seconds(30)}},
       {{device, 0}, {"10.0.0.3", 1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(give_way(c.held, c.sessions), c.gives_way);
  }
}

// A host in session at a hundred addresses of its own, each holding two steady slow
// bodies, beside a device met before it (B, two idle connections) and a stranger
// that has just come: what is kept for devices in session is bounded in all.
struct CrowdInSession {
  static constexpr std::uint64_t kBody = 78000;  // 1.3 kB/s for a minute
  std::vector<held_connection> held;
  std::map<std::string, std::uint64_t> sessions;
  std::size_t least_of_crowd = 0;  // its connection that moved the least, at the address met last

  CrowdInSession(bool with_b, bool with_stranger) {
    if (with_b) {
      held.push_back({"10.0.0.2", 2000, seconds(30)});
      held.push_back({"10.0.0.2", 2500, seconds(30)});
      sessions["10.0.0.2"] = 0;
    }
    for (int n = 1; n <= 100; ++n) {
      const std::string address = "10.1.0." + std::to_string(n);
      sessions[address] = static_cast<std::uint64_t>(n);
      if (n == 100) least_of_crowd = held.size();
      held.push_back({address, kBody - (n == 100 ? 1000 : 0), seconds(60)});
      held.push_back({address, kBody, seconds(60)});
    }
    if (with_stranger) held.push_back({"10.0.0.3", 0, milliseconds(200)});
  }
};

TEST(ConnectionWatch, WhatIsKeptForDevicesInSessionIsBoundedAndGoesToTheDevicesMetFirst) {
  // A stranger's connection that has just come is not the one to go.
  const CrowdInSession newcomer(false, true);
  EXPECT_EQ(give_way(newcomer.held, newcomer.sessions), newcomer.least_of_crowd);
  // B, met before the crowd, keeps its idle connections.
  const CrowdInSession b(true, false);
  EXPECT_EQ(give_way(b.held, b.sessions), b.least_of_crowd);
  // Met after the crowd, B's idle ones are the least of all, and go.
  CrowdInSession b_met_last(true, false);
  b_met_last.sessions["10.0.0.2"] = 1000;
  EXPECT_EQ(give_way(b_met_last.held, b_met_last.sessions), 0u);
}

// Many addresses of one IPv6 /64 in session are one host, which keeps its own few in all.
TEST(ConnectionWatch, AddressesOfOneIpv6NetworkKeepTheirOwnFewTogether) {
  std::vector<held_connection> held;
  std::map<std::string, std::uint64_t> sessions;
  for (int n = 1; n <= 6; ++n) {
    const std::string address = "[fd00:200::1:" + std::to_string(n) + "]";
    sessions[address] = static_cast<std::uint64_t>(n);
    held.push_back({address, 1000u * static_cast<std::uint64_t>(n), seconds(30)});
  }
  // Strangers that move more than any of them.
  held.push_back({"10.0.0.9", 78000, seconds(60)});
  for (int n = 0; n < 3; ++n) held.push_back({"10.0.0.50", 50000000, seconds(60)});
  EXPECT_EQ(give_way(held, sessions), 0u);
}

}  // namespace
