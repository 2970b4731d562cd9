#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "foundation/json.h"
#include "store/pending.h"
#include "support/peer_fixture.h"
#include "support/wait.h"

namespace {

namespace json = quorlin::json;
using quorlin::api::request;

// Every endpoint of the API, in the dispatcher's order.
const char* const kEndpoints[] = {
    "/hello_world",
    "/get_device_info",
    "/ping",
    "/os",
    "/who_am_i",
    "/create_device",
    "/create_chat",
    "/get_chats_for_peer",
    "/get_new_downloads",
    "/new_settings",
    "/create_upload",
    "/create_download",
    "/show_file_picker",
    "/clear_pending_files",
    "/upload_pending_files",
    "/download_file",
    "/show_downloaded_file",
    "/show_uploaded_file",
    "/open_downloaded_file",
    "/download_files",
    "/bytes_transferred",
    "/clear_unread",
    "/get_recently_changed_devices",
    "/get_pending_files",
    "/start_hotspot",
    "/stop_hotspot",
    "/scan_wifi",
    "/resend",
    "/join_zelk_network",
    "/get_hotspot_password",
    "/open_folder",
    "/open_file",
    "/info_file",
    "/completed_downloads",
    "/pending_files_updated",
    "/open_folder_for_chat",
    "/wake_up",
    "/add_notification",
    "/mirror_notification",
    "/stop_download",
    "/stop_upload",
    "/chat_info",
    "/reset_downloads_folder",
    "/run_tests",
};

class EndpointTableTest : public peer_test::PeerTest {};

TEST_F(EndpointTableTest, EveryEndpointAnswersALocalCallerWithAnEmptyBody) {
  ASSERT_EQ(std::size(kEndpoints), 44u);
  for (const char* caller : {"from_ui", "127.0.0.1"}) {
    for (const char* path : kEndpoints) {
      SCOPED_TRACE(std::string(caller) + " " + path);
      const std::string p = path;
      // The pending-files sender runs on; with no peer chosen its work ends once it
      // has taken the list, so an entry on the list shows when it is done.
      if (p == "/upload_pending_files") quorlin::database::add_pending_files({"/nothing/here"});

      testing::internal::CaptureStdout();
      const std::string reply = request(path, "", caller);
      const std::string log = testing::internal::GetCapturedStdout();
      // The dispatcher catches what a handler throws, and says so.
      EXPECT_THAT(log, testing::Not(testing::HasSubstr(std::string(caller) + " " + path + " failed: ")));

      if (p == "/upload_pending_files") {
        EXPECT_TRUE(test_support::wait_until([] { return quorlin::database::get_pending_files().empty(); }));
      }
      if (p == "/run_tests") {
        EXPECT_EQ(reply, "");
      } else if (p == "/info_file") {
        EXPECT_EQ(reply, "null");
      } else if (p == "/chat_info") {
        const quorlin::Json record = json::parse(reply);
        EXPECT_TRUE(record.is_object()) << reply;
        EXPECT_EQ(json::get_string(record, "id"), "") << reply;
      } else {
        const quorlin::Json parsed = json::parse(reply);
        EXPECT_THAT(json::get_string(parsed, "status"), testing::AnyOf("success", "error")) << reply;
        EXPECT_NE(json::get_string(parsed, "error_code"), "unknown_endpoint") << reply;
      }
    }
  }
}

}  // namespace
