#include "net/connection_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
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
    std::set<std::string> sessions;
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
       {idle, slow_body}, {device}, 1},
      {"without a session the same idle connection goes", {idle, slow_body}, {}, 0},
      {"a device's own few are kept, the least of five goes",
       {{device, 9000, seconds(30)}, {device, 5000, seconds(30)}, {device, 1000, seconds(30)},
        {device, 7000, seconds(30)}, {device, 3000, seconds(30)}, slow_body},
       {device}, 2},
      {"when every connection is a device's own, the least of them goes",
       {{device, 9000, seconds(30)}, {"10.0.0.3", 100, seconds(30)}, {device, 1000, seconds(30)}},
       {device, "10.0.0.3"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(give_way(c.held, c.sessions), c.gives_way);
  }
}

}  // namespace
