/*
 * Exercises the self-test harness: the events its assertions send, the rule that one run goes on
 * at a time, and the way a mock client merges pulled device records. The HarnessTest cases let
 * events gather in the platform's recorded list and read them back, as raw text or through
 * page_events. That list and the run body are shared by the whole process, so the cases clear the
 * one and reset the other. The MockClient cases need neither, since each works on a client of its
 * own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "platform/platform.h"
#include "selftest/harness.h"
#include "support/page_events.h"
#include "support/wait.h"

namespace {

namespace json = quorlin::json;
namespace tests = quorlin::tests;
using quorlin::Json;

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a native sink the events stay in the recorded list. Clearing it keeps an earlier
    // test's events out of the exact counts and lists expected below.
    quorlin::platform::install_native_sink(nullptr);
    quorlin::platform::clear_recorded_native_events();
  }
};

TEST_F(HarnessTest, EachAssertionSendsOneResultFormedFromWhatItWasGiven) {
  const struct {
    // Held as a callable so that the assertion runs inside the loop, after the list is cleared,
    // and not while the table is built.
    std::function<void()> report;
    const char* type;
    const char* expected;
    // Numbers and booleans are expected as text, while passed stays a JSON boolean. The UINT64_MAX
    // row guards the comparison's signedness: read as a signed 64-bit value it would be -1 and
    // pass as less than 100.
    const char* actual;
    bool passed;
  } cases[] = {
      {[] { tests::assert_equals("c", "l", "a", "a"); }, "assert_equals", "a", "a", true},
      {[] { tests::assert_equals("c", "l", "a", "a "); }, "assert_equals", "a", "a ", false},
      {[] { tests::assert_equals("c", "l", "", ""); }, "assert_equals", "", "", true},
      {[] { tests::assert_equals("c", "l", int64_t{-5}, int64_t{-5}); }, "assert_equals", "-5", "-5", true},
      {[] { tests::assert_equals("c", "l", int64_t{64}, int64_t{0}); }, "assert_equals", "64", "0", false},
      {[] { tests::assert_true("c", "l", true); }, "assert_true", "true", "true", true},
      {[] { tests::assert_true("c", "l", false); }, "assert_true", "true", "false", false},
      {[] { tests::assert_less_than("c", "l", 100, 99); }, "assert_less_than", "<100", "99", true},
      {[] { tests::assert_less_than("c", "l", 100, 100); }, "assert_less_than", "<100", "100", false},
      {[] { tests::assert_less_than("c", "l", 100, UINT64_MAX); }, "assert_less_than", "<100",
       "18446744073709551615", false},
      {[] { tests::assert_not_empty("c", "l", "x"); }, "assert_not_empty", "not empty", "not empty", true},
      {[] { tests::assert_not_empty("c", "l", ""); }, "assert_not_empty", "not empty", "empty", false},
  };
  for (const auto& c : cases) {
    quorlin::platform::clear_recorded_native_events();
    c.report();
    const std::vector<std::string> sent = quorlin::platform::recorded_native_events();
    ASSERT_EQ(sent.size(), 1u) << c.type << " " << c.actual;
    const Json expected{{"action", "append_test"},
                        {"test", Json{{"actual", c.actual}, {"category", "c"}, {"expected", c.expected},
                                      {"label", "l"}, {"passed", c.passed}, {"type", c.type}}}};
    EXPECT_EQ(sent[0], json::dump(expected));
  }
}

// Spells the text out literally, because the test above builds its expectation with json::dump and
// would follow a change in that format. The label with a double space and a trailing space must
// arrive untrimmed.
TEST_F(HarnessTest, ResultTextListsItsMembersInKeyOrderWithLabelsUnchanged) {
  tests::assert_equals("info", "assert_equals works", "hello test", "hello test");
  tests::assert_true("api_chats", "get chats for fake_device  returns empty chat array ", false);
  tests::assert_not_empty("", "", "");
  EXPECT_EQ(quorlin::platform::recorded_native_events(),
            (std::vector<std::string>{
                R"({"action": "append_test", "test": {"actual": "hello test", "category": "info", )"
                R"("expected": "hello test", "label": "assert_equals works", "passed": true, "type": "assert_equals"}})",
                R"({"action": "append_test", "test": {"actual": "false", "category": "api_chats", "expected": "true", )"
                R"("label": "get chats for fake_device  returns empty chat array ", "passed": false, "type": "assert_true"}})",
                R"({"action": "append_test", "test": {"actual": "empty", "category": "", "expected": "not empty", )"
                R"("label": "", "passed": false, "type": "assert_not_empty"}})",
            }));
}

TEST_F(HarnessTest, ARunStartsOnlyWhenNoneIsGoingOn) {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  tests::replace_run_body_for_tests([&] {
    ++started;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  tests::run_tests();
  ASSERT_TRUE(test_support::wait_until([&] { return started == 1; }));
  EXPECT_TRUE(tests::run_in_progress());

  testing::internal::CaptureStdout();
  tests::run_tests();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("a run is going on; not starting another"));
  // Only the first run's own two checks were sent.
  EXPECT_EQ(test_support::page_events("append_test").size(), 2u);

  release = true;
  // The first run must have ended completely, or the next run_tests would be refused and started
  // would stay at 1.
  ASSERT_TRUE(test_support::wait_until([] { return !tests::run_in_progress(); }));
  tests::run_tests();
  // Release is still set, so this body returns at once. Waiting for the end as well as the start
  // makes the event count final and leaves no thread using this test's locals.
  ASSERT_TRUE(test_support::wait_until([&] { return started == 2 && !tests::run_in_progress(); }));
  EXPECT_EQ(test_support::page_events("append_test").size(), 4u);
  tests::replace_run_body_for_tests(nullptr);
}

// A null id or date leaves the member out altogether instead of storing a JSON null; other types,
// such as the number 12, go in as they are.
Json record(const Json& id, const Json& date) {
  Json r{{"alias", "someone"}};
  if (!id.is_null()) r["id"] = id;
  if (!date.is_null()) r["date_updated"] = date;
  return r;
}

TEST(MockClient, StartsEmpty) {
  const tests::mock_client client;
  EXPECT_TRUE(client.device.alias.empty() && client.device.device_id.empty() && client.device.sys_info.empty());
  EXPECT_TRUE(client.devices.empty());
  EXPECT_EQ(client.last_pull_devices, 0u);
}

// In the last row both records fall under the empty id, one having no id and the other a number:
// the later one is kept, while both dates count, so 4 and 6 give 6.
TEST(MockClient, PullKeepsTheLastRecordOfEachIdAndTheLargestReadableDate) {
  const struct {
    const char* what;
    uint64_t before;
    std::vector<Json> records;
    uint64_t after;
    std::vector<std::pair<std::string, Json>> kept;  // id and the record kept under it
  } cases[] = {
      {"nothing pulled", 7, {}, 7, {}},
      {"one record", 0, {record("a", "1500")}, 1500, {{"a", record("a", "1500")}}},
      {"the later record of an id wins, the larger date stays",
       0,
       {record("a", "2000"), record("a", "1000")},
       2000,
       {{"a", record("a", "1000")}}},
      {"a date that is no number counts as 0", 5, {record("a", "abc")}, 5, {{"a", record("a", "abc")}}},
      {"a date given as a JSON number counts as 0", 5, {record("a", 99999)}, 5, {{"a", record("a", 99999)}}},
      {"an empty or missing date counts as 0", 5, {record("a", ""), record("b", nullptr)}, 5,
       {{"a", record("a", "")}, {"b", record("b", nullptr)}}},
      {"leading digits count", 0, {record("a", "12x")}, 12, {{"a", record("a", "12x")}}},
      {"out of range counts as 0", 3, {record("a", "99999999999999999999")}, 3,
       {{"a", record("a", "99999999999999999999")}}},
      {"never decreases", 5000, {record("a", "10")}, 5000, {{"a", record("a", "10")}}},
      {"no string id goes under the empty id", 0, {record(nullptr, "4"), record(12, "6")}, 6,
       {{"", record(12, "6")}}},
  };
  for (const auto& c : cases) {
    tests::mock_client client;
    // A starting value above 0 shows that an unreadable date leaves the earlier one standing and
    // does not reset it.
    client.last_pull_devices = c.before;
    client.pull_devices(c.records);
    EXPECT_EQ(client.last_pull_devices, c.after) << c.what;
    // Equal sizes, together with finding each expected id below, rule out extra entries.
    ASSERT_EQ(client.devices.size(), c.kept.size()) << c.what;
    for (const auto& [id, kept] : c.kept) {
      ASSERT_EQ(client.devices.count(id), 1u) << c.what << ": " << id;
      EXPECT_EQ(client.devices.at(id), kept) << c.what << ": " << id;
    }
  }
}

TEST(MockClient, PullsAddUpAcrossCalls) {
  tests::mock_client client;
  client.pull_devices({record("a", "100"), record("b", "300")});
  client.pull_devices({record("b", "200"), record("c", "250")});
  EXPECT_EQ(client.last_pull_devices, 300u);
  EXPECT_EQ(client.devices.size(), 3u);
  // The order of arrival decides which record is kept, not its date: b dated 200 replaces b dated
  // 300, yet last_pull_devices stays at 300 because the second call's largest date is 250.
  EXPECT_EQ(client.devices.at("b"), record("b", "200"));
}

}  // namespace
