/*
 * Checks how stored usage events are posted in batches and removed once the service confirms them.
 * Each call to post_unsent_events first drops the events up to the stored watermark, then posts
 * the oldest remaining ones, at most a hundred, and takes the new watermark from the date in the
 * answer. It returns true when that moved the watermark forward, and false when it did not or
 * nothing was left to post. Confirmed events therefore stay in the store until the following call.
 */
#include "engine/usage_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/online_service_fixture.h"
#include "foundation/json.h"
#include "store/config.h"
#include "store/events.h"
#include "store/settings.h"

namespace {

namespace json = quorlin::json;
using engine_test::StandInService;
using quorlin::Json;
using store_test::exec_sql;
using store_test::single;

// Event i of a test is dated kBase + i, so a watermark of kBase + n confirms the events with index
// 0 to n.
constexpr std::uint64_t kBase = 1700000000000;

class UsageEventsTest : public engine_test::OnlineServiceTest {
 protected:
  void SetUp() override {
    OnlineServiceTest::SetUp();
    // The device id's own event is logged at the first read; keep only the test's.
    own_id_ = quorlin::settings::get_deviceid();
    // Has to follow the read of the device id: in the other order that event would stay in the
    // store and shift the counts and batches below.
    exec_sql("delete from events");
  }

  // Logs count chat events created at kBase, kBase + 1, ...; returns them as logged.
  std::vector<Json> log_events(int count) {
    std::vector<Json> logged;
    for (int i = 0; i < count; ++i) {
      logged.push_back(Json{{"date_created", std::to_string(kBase + i)},
                            {"device_id", own_id_},
                            {"event", "chat"},
                            {"os", "linux"},
                            {"version", "4.0.150"}});
      quorlin::database::log_event(logged.back());
    }
    return logged;
  }

  static std::string stored_events() { return single("select count(*) from events"); }
  // The stored text itself, which tells an empty value from an unreadable one; events_watermark
  // gives 0 for both.
  static std::string watermark_text() { return quorlin::database::get_config("events_last_sent", true); }

  std::string own_id_;
};

TEST_F(UsageEventsTest, EventsGoOutAHundredAtATimeAndLeaveTheStoreOnlyOnceConfirmed) {
  auto service = start_service();
  const std::vector<Json> logged = log_events(250);
  const struct {
    std::size_t first, count;   // the batch posted in this round
    const char* stored_before;  // events kept once the round dropped the confirmed ones
  } rounds[] = {{0, 100, "250"}, {100, 100, "150"}, {200, 50, "50"}};

  // Round 0 drops nothing, posts events 0 to 99 and leaves the watermark at kBase + 99. Round 1
  // drops those hundred, so 150 are stored while 100 to 199 go out. Round 2 drops another hundred
  // and posts the last 50.
  for (std::size_t round = 0; round < 3; ++round) {
    EXPECT_TRUE(quorlin::post_unsent_events()) << round;
    EXPECT_EQ(stored_events(), rounds[round].stored_before) << round;
    const auto batches = service->event_batches();
    ASSERT_EQ(batches.size(), round + 1);
    const Json& batch = batches[round];
    EXPECT_EQ(json::get_string(batch, "device_id"), own_id_);
    EXPECT_EQ(json::get_string(batch, "os"), "linux");
    // The three members are device_id, os and events.
    EXPECT_EQ(batch.size(), 3u);
    const auto first = logged.begin() + static_cast<long>(rounds[round].first);
    const std::vector<Json> expected(first, first + static_cast<long>(rounds[round].count));
    EXPECT_EQ(json::member(batch, "events"), Json(expected)) << round;
    EXPECT_EQ(watermark_text(), json::get_string(expected.back(), "date_created")) << round;
  }
  // The last confirmation clears the store and nothing more is posted.
  EXPECT_FALSE(quorlin::post_unsent_events());
  EXPECT_EQ(stored_events(), "0");
  EXPECT_EQ(service->event_batches().size(), 3u);
}

TEST_F(UsageEventsTest, AnAnswerThatDoesNotMoveTheWatermarkForwardKeepsTheEventsAndAsksForAPause) {
  // One below the first event's date, so this watermark drops none of the events and any later
  // date counts as progress.
  const std::string earlier = std::to_string(kBase - 1);
  const struct {
    const char* name;
    StandInService::Answer how;
    std::string text;
    std::string watermark_after;
  } cases[] = {
      {"no answer", StandInService::Answer::none, "", earlier},
      {"not JSON", StandInService::Answer::text, "<html>busy</html>", earlier},
      {"no date", StandInService::Answer::text, "{}", earlier},
      {"a null date", StandInService::Answer::text, R"({"latest_date": null})", earlier},
      {"the same date again", StandInService::Answer::text, json::dump(Json{{"latest_date", earlier}}), earlier},
      {"an older date", StandInService::Answer::text, R"({"latest_date": "5"})", "5"},
      // A date that is no text is kept as an empty one, which reads as no watermark.
      {"a date as a number", StandInService::Answer::text, json::dump(Json{{"latest_date", kBase + 5}}), ""},
  };
  auto service = start_service();
  const std::vector<Json> logged = log_events(30);
  for (const auto& c : cases) {
    // Set again for each case, because some answers overwrite it: the older date is stored as "5"
    // and the numeric one as an empty text, yet both calls still return false.
    quorlin::database::set_config("events_last_sent", earlier, true);
    service->answer(c.how, c.text);
    EXPECT_FALSE(quorlin::post_unsent_events()) << c.name;
    EXPECT_EQ(watermark_text(), c.watermark_after) << c.name;
    EXPECT_EQ(stored_events(), "30") << c.name;
    // All 30 events fit into one batch, so each case must offer the complete set again, whatever
    // the previous answer was.
    EXPECT_EQ(json::member(service->event_batches().back(), "events"), Json(logged)) << c.name;
  }
}

// The first batch holds events 0 to 99, of which the answer confirms 0 to 39. The second call
// drops these 40 and posts 40 to 139. The third posts the remaining ten, 140 to 149.
TEST_F(UsageEventsTest, AConfirmationCoversOnlyEventsOfTheBatchItAnswers) {
  auto service = start_service();
  const std::vector<Json> logged = log_events(150);
  // Part of the batch: the rest of it is posted again.
  service->answer(StandInService::Answer::text, json::dump(Json{{"latest_date", std::to_string(kBase + 39)}}));
  EXPECT_TRUE(quorlin::post_unsent_events());
  // Past the batch: the events never posted stay in the store.
  service->answer(StandInService::Answer::text, R"({"latest_date": "99999999999999"})");
  EXPECT_TRUE(quorlin::post_unsent_events());
  // The answered date lies beyond every event, so the watermark is held at the last event of the
  // batch. Stored as answered, it would make the next call drop events 140 to 149 unsent.
  EXPECT_EQ(watermark_text(), std::to_string(kBase + 139));
  service->answer(StandInService::Answer::as_service);
  EXPECT_TRUE(quorlin::post_unsent_events());

  const auto batches = service->event_batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(json::member(batches[1], "events"), Json(std::vector<Json>(logged.begin() + 40, logged.begin() + 140)));
  EXPECT_EQ(json::member(batches[2], "events"), Json(std::vector<Json>(logged.begin() + 140, logged.end())));
  // Nothing is left to post, but this call is still needed to drop the last ten confirmed events.
  EXPECT_FALSE(quorlin::post_unsent_events());
  EXPECT_EQ(stored_events(), "0");
}

// The whole text has to be digits: a leading blank, a sign or trailing letters make it count as 0.
// The largest 64-bit value is still read, while the number one above it overflows and counts as
// none.
TEST_F(UsageEventsTest, AWatermarkThatIsNoDecimalNumberCountsAsNone) {
  const struct {
    const char* stored;
    std::uint64_t read;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"12abc", 0},
      {" 17", 0},
      {"-5", 0},
      {"18446744073709551616", 0},
      {"1700000000123", 1700000000123},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    quorlin::database::set_config("events_last_sent", c.stored, true);
    EXPECT_EQ(quorlin::events_watermark(), c.read) << c.stored;
  }
  // With none, nothing is dropped (its leading digits would drop two events here)
  // and the oldest events go first.
  quorlin::database::set_config("events_last_sent", std::to_string(kBase + 1) + "x", true);
  auto service = start_service();
  const std::vector<Json> logged = log_events(3);
  // With the watermark read as 0, the confirmed date of the last event is a step forward, hence
  // true.
  EXPECT_TRUE(quorlin::post_unsent_events());
  EXPECT_EQ(json::member(service->event_batches().at(0), "events"), Json(logged));
}

// The fixture's set-up has emptied the store, so the call returns false without contacting the
// service with an empty batch.
TEST_F(UsageEventsTest, AnEmptyLogPostsNothing) {
  auto service = start_service();
  EXPECT_FALSE(quorlin::post_unsent_events());
  EXPECT_TRUE(service->event_batches().empty());
}

}  // namespace
