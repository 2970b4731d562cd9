/*
 * Calls request in process with a path, a body and a caller tag, then judges the outcome by the
 * reply text, the stored settings and devices, the recorded native events and standard output. The
 * tag decides which paths a caller reaches, so the two tables of tags drive the access cases.
 * Native events, standard output and the body of a test run are shared by the whole process, so
 * the cases that read or replace them clear, capture or reset them around the request.
 */
#include "api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "api/reply.h"
#include "store/devices.h"
#include "store/settings.h"
#include "support/peer_fixture.h"
#include "support/wait.h"

namespace {

using quorlin::api::request;
using quorlin::api::unknown_endpoint_reply;
using peer_test::events_with_action;

const char* const kLocalCallers[] = {"from_ui", "test", "127.0.0.1", "127.0.0.2", "[::1]"};
// Peers, and tags that only look local.
const char* const kPeerCallers[] = {"192.168.1.20", "[fe80::1]", "10.0.0.7", "127.0.0.1.evil.example",
                                    "From_ui", ""};

class DispatcherTest : public peer_test::PeerTest {};

TEST_F(DispatcherTest, LocalOnlyEndpointsAnswerPeersAsUnknownAndDoNothing) {
  // A known alias that differs from the "After" in the request body, so a settings change by a
  // refused caller would show at the end.
  quorlin::settings::set_alias("Before");
  quorlin::platform::clear_recorded_native_events();
  const char* const local_only[] = {"/hello_world", "/who_am_i", "/os", "/get_device_info", "/create_device",
                                    "/new_settings", "/get_recently_changed_devices", "/run_tests",
                                    "/open_file", "/get_hotspot_password"};
  for (const char* caller : kPeerCallers) {
    for (const char* path : local_only) {
      // One body carries fields for several endpoints, so a handler that ran by mistake would have
      // data to act on.
      EXPECT_EQ(request(path, R"({"alias": "After", "id": "x", "sys_info": "y"})", caller),
                unknown_endpoint_reply(path))
          << caller << " " << path;
    }
  }
  EXPECT_EQ(quorlin::settings::get_alias(), "Before");
  EXPECT_EQ(quorlin::database::get_new_devices(0).size(), 0u);
  EXPECT_TRUE(quorlin::platform::recorded_native_events().empty());
}

TEST_F(DispatcherTest, LocalCallersReachEveryBuiltEndpoint) {
  for (const char* caller : kLocalCallers) {
    EXPECT_EQ(request("/hello_world", "", caller), "{\"status\": \"success\"}") << caller;
    EXPECT_EQ(quorlin::json::get_string(quorlin::json::parse(request("/who_am_i", "", caller)), "device_id"),
              quorlin::settings::get_deviceid())
        << caller;
  }
}

TEST_F(DispatcherTest, PeersReachPing) {
  for (const char* caller : {"192.168.1.20", "[fe80::1]"}) {
    const quorlin::Json reply = quorlin::json::parse(request("/ping", "{}", caller));
    EXPECT_EQ(quorlin::json::get_string(reply, "remote_id"), quorlin::settings::get_deviceid()) << caller;
  }
}

TEST_F(DispatcherTest, OnlyTheExactPathMatches) {
  // The caller is local, so a refusal here comes from the path and not from the access rule.
  for (const char* path : {"/PING", "/ping/", " /ping", "/ping ", "ping", "", "/api/v1/ping", "/add_accepted_folder"}) {
    EXPECT_EQ(request(path, "{}", "from_ui"), unknown_endpoint_reply(path)) << path;
  }
}

TEST_F(DispatcherTest, BodiesThatAreNoObjectReadAsAnEmptyObject) {
  // {"id": 5} is an object, but its numeric id gets the same empty_id answer as a missing one.
  for (const char* body : {"", "{}x", "[1, 2]", "\"text\"", "12", "{\"id\": 5}", "not json"}) {
    EXPECT_EQ(request("/create_device", body, "test"), R"({"error_code": "empty_id", "status": "error"})")
        << body;
  }
}

TEST_F(DispatcherTest, RunTestsAnswersNothingAndStartsARun) {
  // Atomic because the run's own thread sets it while this one polls it.
  std::atomic<bool> ran{false};
  quorlin::tests::replace_run_body_for_tests([&ran] { ran = true; });
  EXPECT_EQ(request("/run_tests", "", "from_ui"), "");
  // The run goes on in a thread of its own.
  EXPECT_TRUE(test_support::wait_until([&ran] { return ran && !quorlin::tests::run_in_progress(); }));
  // The replaced body only sets the flag, so both events come from the run around it; counting
  // waits until the run is over.
  EXPECT_EQ(events_with_action("append_test"), 2);
  // The earlier body holds a reference to the local flag and must not outlive this test.
  quorlin::tests::replace_run_body_for_tests([] {});
}

TEST_F(DispatcherTest, EachRequestLogsItselfAndItsAnswerButNeverAPassword) {
  testing::internal::CaptureStdout();
  const std::string reply = request("/os", "{}", "from_ui");
  request("/get_device_info", "{}", "from_ui");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, testing::HasSubstr("from_ui /os {}\n"));
  EXPECT_THAT(log, testing::ContainsRegex("from_ui /os \\{\\} answer is \\{[^\n]*\\} in [0-9]+ms\n"));
  EXPECT_THAT(log, testing::HasSubstr("from_ui /os {} answer is " + reply + " in "));
  // Two blanks follow "is" because this endpoint's answer is left out, while the /os line shows
  // its answer in full.
  EXPECT_THAT(log, testing::ContainsRegex("from_ui /get_device_info \\{\\} answer is  in [0-9]+ms\n"));
}

// A peer's body may be megabytes long: the log holds it once, cut, with its size.
TEST_F(DispatcherTest, ALongBodyIsLoggedOnceCutWithItsSize) {
  // 12 characters of opening, 3000000 of filler and 2 of closing make 3000014 bytes, the size both
  // log lines must give.
  const std::string body = "{\"filler\": \"" + std::string(3 * 1000 * 1000, 'x') + "\"}";
  testing::internal::CaptureStdout();
  request("/hello_world", body, "from_ui");
  const std::string log = testing::internal::GetCapturedStdout();
  const std::string size = "(" + std::to_string(body.size()) + " bytes)";
  EXPECT_THAT(log, testing::HasSubstr("from_ui /hello_world " + body.substr(0, 1000) + "... " + size + "\n"));
  EXPECT_THAT(log, testing::ContainsRegex("from_ui /hello_world \\(" + std::to_string(body.size()) +
                                              " bytes\\) answer is [^\n]* in [0-9]+ms\n"));
  // The 1000-character excerpt and the short lines fit well below this bound; the whole body would
  // not.
  EXPECT_LT(log.size(), 4000u);
}

}  // namespace
