#include "net/record_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using quorlin::deferred_record;
using quorlin::record_bounds;

std::string id(int n) {
  const std::string tail = std::to_string(n);
  return std::string(64 - tail.size(), 'c') + tail;
}

std::vector<std::string> ids_of(const std::vector<deferred_record>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.device_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// How many new records each host gets, asked in this order at these times: a host's
// own minute is spent by it alone, and comes back once the minute is over.
TEST(RecordBounds, EachHostHasAFewNewRecordsAMinuteOfItsOwn) {
  const int per_host = record_bounds::new_records_per_host;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> asks;  // host, time
    std::vector<bool> granted;
  } cases[] = {
      {"a host's minute is spent, then refused",
       std::vector<std::pair<std::string, std::int64_t>>(per_host + 2, {"10.0.0.9", 1000}),
       [] {
         std::vector<bool> granted(per_host, true);
         granted.push_back(false);
         granted.push_back(false);
         return granted;
       }()},
      {"another host is not touched by the first one's minute",
       [] {
         std::vector<std::pair<std::string, std::int64_t>> asks(per_host, {"10.0.0.9", 1000});
         asks.push_back({"10.0.0.9", 1010});
         asks.push_back({"10.0.0.10", 1010});
         asks.push_back({"[fd00:1::]/64", 1010});
         return asks;
       }(),
       [] {
         std::vector<bool> granted(per_host, true);
         granted.push_back(false);
         granted.push_back(true);
         granted.push_back(true);
         return granted;
       }()},
      {"the minute counts from the host's first record",
       [] {
         std::vector<std::pair<std::string, std::int64_t>> asks(per_host, {"10.0.0.9", 1000});
         asks.push_back({"10.0.0.9", 1000 + record_bounds::window_seconds - 1});
         asks.push_back({"10.0.0.9", 1000 + record_bounds::window_seconds});
         return asks;
       }(),
       [] {
         std::vector<bool> granted(per_host, true);
         granted.push_back(false);
         granted.push_back(true);
         return granted;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_bounds bounds;
    std::vector<bool> granted;
    for (const auto& [host, now] : c.asks) granted.push_back(bounds.take_new_record(host, now));
    EXPECT_EQ(granted, c.granted);
  }
}

// A host that confirms id after id keeps only the latest few in memory; what it
// made up first is forgotten, never a device recorded or one met at another host.
TEST(RecordBounds, AHostKeepsAFewUnrecordedIdsAndForgetsItsOldestOnly) {
  record_bounds bounds;
  const std::string flooder = "10.0.0.66", newcomer_host = "10.0.0.7";
  EXPECT_TRUE(bounds.met(id(1000), newcomer_host, false).empty());
  EXPECT_TRUE(bounds.met(id(2000), flooder, true).empty());  // recorded: costs nothing
  std::vector<std::string> forgotten;
  const int made_up = static_cast<int>(record_bounds::unrecorded_per_host) + 10;
  for (int n = 0; n < made_up; ++n) {
    for (const std::string& gone : bounds.met(id(n), flooder, false)) forgotten.push_back(gone);
    // Heard again while still remembered: it becomes the host's latest.
    if (n == 3) {
      EXPECT_TRUE(bounds.met(id(0), flooder, false).empty());
    }
  }
  std::vector<std::string> expected = {id(1), id(2), id(3), id(0)};
  for (int n = 4; n < 10; ++n) expected.push_back(id(n));
  EXPECT_EQ(forgotten, expected);
  EXPECT_EQ(bounds.remembered(flooder), record_bounds::unrecorded_per_host);
  EXPECT_EQ(bounds.remembered(newcomer_host), 1u);

  // Recording one frees its place; an id seen at another host moves there.
  bounds.recorded(id(made_up - 1));
  EXPECT_EQ(bounds.remembered(flooder), record_bounds::unrecorded_per_host - 1);
  EXPECT_TRUE(bounds.met(id(made_up - 2), newcomer_host, false).empty());
  EXPECT_EQ(bounds.remembered(flooder), record_bounds::unrecorded_per_host - 2);
  EXPECT_EQ(bounds.remembered(newcomer_host), 2u);
}

// A record refused by its host's minute waits and is handed out once that host may
// record again, with one of its records taken; one forgotten or recorded meanwhile
// is not, nor one of an id never met.
TEST(RecordBounds, ARefusedRecordWaitsForItsHostsNextMinute) {
  record_bounds bounds;
  const std::string busy = "10.0.0.66", quiet = "10.0.0.7";
  for (int n = 0; n < record_bounds::new_records_per_host; ++n) ASSERT_TRUE(bounds.take_new_record(busy, 1000));
  ASSERT_TRUE(bounds.met(id(1), busy, false).empty());
  ASSERT_TRUE(bounds.met(id(2), busy, false).empty());
  ASSERT_TRUE(bounds.met(id(3), busy, false).empty());
  ASSERT_FALSE(bounds.take_new_record(busy, 1000));
  EXPECT_TRUE(bounds.defer({id(1), busy, {"Linux", "One"}}));
  EXPECT_TRUE(bounds.defer({id(2), busy, {"Linux", "Two"}}));
  EXPECT_TRUE(bounds.defer({id(3), busy, {"Linux", "Three"}}));
  EXPECT_FALSE(bounds.defer({id(4), busy, {"Linux", "Never met"}}));
  bounds.recorded(id(3));
  EXPECT_EQ(bounds.waiting(), 2u);

  EXPECT_TRUE(bounds.due(1059).empty());
  const std::vector<deferred_record> due = bounds.due(1060);
  EXPECT_EQ(ids_of(due), (std::vector<std::string>{id(1), id(2)}));
  for (const auto& record : due) EXPECT_EQ(record.address, busy);
  EXPECT_EQ(bounds.waiting(), 0u);
  // They took two of the new minute's records.
  int left = 0;
  while (bounds.take_new_record(busy, 1061)) ++left;
  EXPECT_EQ(left, record_bounds::new_records_per_host - 2);

  // More waiting than a minute allows: the rest wait for the next one. A waiting id
  // forgotten by its host waits no more.
  record_bounds crowded;
  const int waiting = record_bounds::new_records_per_host + 2;
  for (int n = 0; n < waiting; ++n) {
    ASSERT_TRUE(crowded.met(id(100 + n), busy, false).empty());
    ASSERT_TRUE(crowded.defer({id(100 + n), busy, {}}));
  }
  EXPECT_FALSE(crowded.defer({id(500), quiet, {}}));
  EXPECT_EQ(crowded.due(2000).size(), static_cast<std::size_t>(record_bounds::new_records_per_host));
  EXPECT_EQ(crowded.waiting(), 2u);
  for (int n = 0; n < static_cast<int>(record_bounds::unrecorded_per_host); ++n) crowded.met(id(700 + n), busy, false);
  EXPECT_EQ(crowded.waiting(), 0u);
  EXPECT_TRUE(crowded.due(2100).empty());
}

}  // namespace
