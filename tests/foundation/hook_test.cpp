// A hook calls what a higher floor handed over, and only logs a call that finds
// nothing handed over.

#include <gtest/gtest.h>

#include <string>

#include "foundation/hook.h"

namespace {

std::string last_seen;

std::string echo(std::string endpoint, const std::string& body) {
  last_seen = endpoint + " " + body;
  return "reply to " + endpoint;
}

int calls = 0;
void count() { ++calls; }

TEST(Hook, WithoutAFunctionItLogsTheCallAndAnswersEmpty) {
  quorlin::hook<std::string(std::string, const std::string&)> api{"the test's API"};
  quorlin::hook<void()> wake{"the test's wake-up"};
  EXPECT_FALSE(api.handed_over());
  testing::internal::CaptureStdout();
  EXPECT_EQ(api("/ping", "{}"), "");
  wake();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("nothing was handed over for the test's API"), std::string::npos) << log;
  EXPECT_NE(log.find("nothing was handed over for the test's wake-up"), std::string::npos) << log;
}

TEST(Hook, CallsWhatWasHandedOverUntilItIsTakenBack) {
  quorlin::hook<std::string(std::string, const std::string&)> api{"the test's API"};
  quorlin::hook<void()> wake{"the test's wake-up"};
  // A hook holds a plain function, which counts in globals: none of a run before.
  calls = 0;
  last_seen.clear();
  api.set(echo);
  wake.set(count);
  EXPECT_TRUE(api.handed_over());
  const std::string body = "{\"a\": 1}";
  testing::internal::CaptureStdout();
  EXPECT_EQ(api("/ping", body), "reply to /ping");
  wake();
  wake();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(last_seen, "/ping {\"a\": 1}");
  EXPECT_EQ(calls, 2);

  wake.set(nullptr);
  testing::internal::CaptureStdout();
  wake();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("nothing was handed over"), std::string::npos);
  EXPECT_EQ(calls, 2);
}

}  // namespace
