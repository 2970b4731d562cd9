#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "api/reply.h"
#include "foundation/json.h"
#include "store/pending.h"
#include "support/peer_fixture.h"
#include "support/wait.h"

namespace {

namespace json = quorlin::json;
using quorlin::api::request;

// Every endpoint of the API, in the dispatcher's order, and whether peers may call it.
struct Endpoint {
  const char* path;
  bool peers;
};
const Endpoint kEndpoints[] = {
    {"/hello_world", false},
    {"/get_device_info", false},
    {"/ping", true},
    {"/os", false},
    {"/who_am_i", false},
    {"/create_device", false},
    {"/create_chat", true},
    {"/get_chats_for_peer", false},
    {"/get_new_downloads", false},
    {"/new_settings", false},
    {"/create_upload", false},
    {"/create_download", false},
    {"/show_file_picker", false},
    {"/clear_pending_files", false},
    {"/upload_pending_files", false},
    {"/download_file", false},
    {"/show_downloaded_file", false},
    {"/show_uploaded_file", false},
    {"/open_downloaded_file", false},
    {"/download_files", false},
    {"/bytes_transferred", false},
    {"/clear_unread", false},
    {"/get_recently_changed_devices", false},
    {"/get_pending_files", false},
    {"/start_hotspot", false},
    {"/stop_hotspot", false},
    {"/scan_wifi", false},
    {"/resend", false},
    {"/join_zelk_network", false},
    {"/get_hotspot_password", false},
    {"/open_folder", false},
    {"/open_file", false},
    {"/info_file", false},
    {"/completed_downloads", true},
    {"/pending_files_updated", false},
    {"/open_folder_for_chat", false},
    {"/wake_up", false},
    {"/add_notification", false},
    {"/mirror_notification", true},
    {"/stop_download", false},
    {"/stop_upload", false},
    {"/chat_info", false},
    {"/reset_downloads_folder", false},
    {"/run_tests", false},
};

class EndpointTableTest : public peer_test::PeerTest {};

TEST_F(EndpointTableTest, EveryEndpointAnswersALocalCallerWithAnEmptyBody) {
  ASSERT_EQ(std::size(kEndpoints), 44u);
  for (const char* caller : {"from_ui", "127.0.0.1"}) {
    for (const Endpoint& endpoint : kEndpoints) {
      const char* path = endpoint.path;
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

// The access rule, for every path: a peer reaches only the four endpoints open to
// peers, and every other path answers it as unknown.
TEST_F(EndpointTableTest, PeersReachExactlyTheEndpointsOpenToThem) {
  for (const char* caller : {"192.168.1.20", "[fe80::1]"}) {
    for (const Endpoint& endpoint : kEndpoints) {
      SCOPED_TRACE(std::string(caller) + " " + endpoint.path);
      const std::string reply = request(endpoint.path, "{}", caller);
      if (endpoint.peers) {
        EXPECT_NE(json::get_string(json::parse(reply), "error_code"), "unknown_endpoint") << reply;
      } else {
        EXPECT_EQ(reply, quorlin::api::unknown_endpoint_reply(endpoint.path));
      }
    }
  }
}

}  // namespace
