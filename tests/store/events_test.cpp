/*
 * Logs usage events through the store and checks the rows they leave in the events table, by SQL
 * and by reading them back as unsent. An event is kept if its date is a string of thirteen
 * characters, and its text is compared to the letter. The number given to get_unsent_events is a
 * watermark that deletes what it covers, so the order of those calls matters.
 */
#include "store/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "store/settings.h"
#include "store/store_fixture.h"

namespace {

namespace database = quorlin::database;
namespace events = quorlin::events;
using quorlin::Json;
using store_test::exec_sql;
using store_test::rows;
using store_test::StoreTest;

// The events logged after the device id was made (which logs its own event).
std::vector<std::vector<std::string>> logged_after_new_device() {
  // Sorted by rowid, the order of insertion, because events logged in quick succession may share a
  // millisecond and so an id.
  return rows("select id, date_created, event from events where event not like '%\"new_device\"%' order by rowid");
}

TEST_F(StoreTest, UsageEventsAreStoredWithTheirExactText) {
  const std::string id = quorlin::settings::get_deviceid();
  events::log_chat_event();
  events::log_filedownload_event(3, 60, "image/jpeg");
  // The size is 2^64 - 1, the largest a uint64_t holds; its digits must reach the stored text
  // without passing through a signed or floating number.
  events::log_fileupload_event(1, 18446744073709551615ull, "video/mov");

  const auto logged = logged_after_new_device();
  ASSERT_EQ(logged.size(), 3u);
  const std::vector<std::string> expected = {
      R"({"date_created": "T", "device_id": "ID", "event": "chat", "os": "linux", "version": "4.0.150"})",
      R"({"date_created": "T", "device_id": "ID", "event": "file_download", "mime_type": "image/jpeg", )"
      R"("number_of_files": "3", "os": "linux", "size_of_files": "60", "version": "4.0.150"})",
      R"({"date_created": "T", "device_id": "ID", "event": "file_upload", "mime_type": "video/mov", )"
      R"("number_of_files": "1", "os": "linux", "size_of_files": "18446744073709551615", "version": "4.0.150"})",
  };
  for (size_t i = 0; i < logged.size(); ++i) {
    const std::string& when = logged[i][0];
    EXPECT_TRUE(std::regex_match(when, std::regex("[0-9]{13}")));
    EXPECT_EQ(logged[i][1], when);
    // The quotes belong to the pattern, so a T or ID inside a longer word stays untouched.
    std::string text = std::regex_replace(expected[i], std::regex("\"T\""), "\"" + when + "\"");
    text = std::regex_replace(text, std::regex("\"ID\""), "\"" + id + "\"");
    EXPECT_EQ(logged[i][2], text);
  }
}

// The date is taken as Json so that a test can also pass a number or null.
Json event_at(const Json& date_created, const std::string& name = "chat") {
  return Json{{"date_created", date_created}, {"event", name}};
}

TEST_F(StoreTest, OnlyEventsWithAThirteenCharacterDateAreStored) {
  database::log_event(Json{{"event", "no date"}});
  // In turn: thirteen digits but a number instead of a string, twelve characters, fourteen
  // characters, and null.
  for (const Json& date : {Json(1700000000000), Json("170000000000"), Json("17000000000000"), Json(nullptr)}) {
    database::log_event(event_at(date));
  }
  EXPECT_EQ(rows("select count(*) from events"), std::vector<std::vector<std::string>>{{"0"}});

  // Two events of the same millisecond are both kept, with equal ids.
  database::log_event(event_at("1700000000000", "first"));
  database::log_event(event_at("1700000000000", "second"));
  EXPECT_EQ(rows("select id, date_created from events"),
            (std::vector<std::vector<std::string>>{{"1700000000000", "1700000000000"},
                                                   {"1700000000000", "1700000000000"}}));
  // A watermark of 0 lies below both dates, so nothing is deleted and both twins come back.
  const auto unsent = database::get_unsent_events(0);
  ASSERT_EQ(unsent.size(), 2u);
}

TEST_F(StoreTest, UnsentEventsComeOldestFirstAHundredAtATime) {
  const uint64_t base = 1700000000000;
  // Counts down from 249 to 0, storing the newest event first, so the ascending order expected
  // below cannot come from insertion order.
  for (uint64_t i = 250; i-- > 0;) database::log_event(event_at(std::to_string(base + 10 * i)));
  // A second event in the millisecond of the hundredth, and a row that does not parse.
  database::log_event(event_at(std::to_string(base + 990), "twin"));
  // Written by SQL because log_event takes parsed Json; its date falls between the events at base
  // + 1000 and base + 1010.
  exec_sql("insert into events (id, event, date_created) values ('x', 'not json', " + std::to_string(base + 1005) +
           ")");

  auto dates = [](const std::vector<Json>& list) {
    std::vector<std::string> out;
    for (const Json& e : list) out.push_back(quorlin::json::get_string(e, "date_created"));
    return out;
  };
  const auto first = database::get_unsent_events(0);
  ASSERT_EQ(first.size(), 100u);
  const auto first_dates = dates(first);
  EXPECT_EQ(first_dates.front(), std::to_string(base));
  EXPECT_TRUE(std::is_sorted(first_dates.begin(), first_dates.end()));
  // The dates from base to base + 980 fill 99 places, so one of the two events at base + 990 takes
  // the hundredth and the other is cut off.
  EXPECT_EQ(first_dates.back(), std::to_string(base + 990));

  // Moving the watermark to the hundredth event drops it, its twin and all before.
  const auto second = database::get_unsent_events(base + 990);
  // Of the next hundred rows, the one that does not parse is left out.
  ASSERT_EQ(second.size(), 99u);
  EXPECT_EQ(dates(second).front(), std::to_string(base + 1000));
  // The hundred rows are the broken one and the 99 events from base + 1000 to base + 1980.
  EXPECT_EQ(dates(second).back(), std::to_string(base + 1980));
  EXPECT_EQ(rows("select count(*) from events where date_created <= " + std::to_string(base + 990)),
            std::vector<std::vector<std::string>>{{"0"}});
  // The broken row is skipped in the result but stays in the table, as its date is above the
  // watermark.
  EXPECT_EQ(rows("select count(*) from events where date_created = " + std::to_string(base + 1005)),
            std::vector<std::vector<std::string>>{{"1"}});
}

}  // namespace
