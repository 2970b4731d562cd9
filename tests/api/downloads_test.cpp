#include "api/downloads.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "engine/certificate.h"
#include "foundation/json.h"
#include "net/certificate_pins.h"
#include "engine/lifecycle.h"
#include "receive/engine.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "store/chats.h"
#include "store/db.h"
#include "store/downloads.h"
#include "store/settings.h"
#include "store/uploads.h"
#include "support/clean_state.h"
#include "support/peer_fixture.h"
#include "support/wait.h"

namespace {

namespace json = quorlin::json;
namespace database = quorlin::database;
using quorlin::Json;
using quorlin::api::request;
using peer_test::kPeer;
using store_test::exec_sql;
using store_test::rows;
using test_support::wait_until;
using Rows = std::vector<std::vector<std::string>>;

const std::string kPeerAddress = "192.168.1.20";


Json offered(const std::string& id) {
  return Json{{"id", id}, {"filename", id + ".txt"}, {"filesize", "100"}, {"fileurl", ""}};
}

Rows files_of(const std::string& download_id) {
  return rows("select id, status, bytes_transferred from files_to_receive where download_id = '" + download_id +
              "' order by id");
}

std::vector<std::string> completed_chats() {
  std::vector<std::string> chats;
  for (const std::string& text : quorlin::platform::recorded_native_events()) {
    const Json event = json::parse(text);
    if (json::get_string(event, "action") != "download_completed") continue;
    EXPECT_EQ(event.size(), 3u) << text;  // "action", "chat_id" and the receiver as "device"
    EXPECT_EQ(json::get_string(event, "device"), kPeer) << text;
    chats.push_back(json::get_string(event, "chat_id"));
  }
  std::sort(chats.begin(), chats.end());
  return chats;
}

class DownloadEndpoints : public peer_test::PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // The endpoints steer this engine, which runs no thread: nothing is fetched.
    quorlin::use_download_engine(engine);
    database::create_download("", "d1", kPeer, "me", {offered("a"), offered("b")});
    database::create_download("", "d2", kPeer, "me", {offered("c")});
  }
  void TearDown() override {
    quorlin::use_download_engine(nullptr);
    PeerTest::TearDown();
  }
  std::string recorded_stop() const { return engine->download_id_to_break(); }

  const std::shared_ptr<quorlin::download_engine> engine =
      std::make_shared<quorlin::download_engine>(quorlin::download_engine::options{});
};

// A stop marks stopped every file of the download that has not arrived whole; one
// whose every byte is in (arrived, placed, reported) goes on to be put in place and
// reported as usual.
TEST_F(DownloadEndpoints, StopMarksEveryFileNotYetWholeAndRecordsTheStopThatQueueingForgets) {
  database::create_chat("", "d1", kPeer, "me", "download", "d1");
  database::update_bytes_transferred_file_to_receive("b", 40);
  const std::vector<std::pair<std::string, std::string>> left_by_stop = {
      {"", "stopped"},         {"queued", "stopped"},   {"error", "stopped"},
      {"stopped", "stopped"},  {"arrived", "arrived"},  {"complete", "complete"},
      {"complete_sent", "complete_sent"},
  };
  Rows expected = {{"b", "stopped", "40"}};
  for (const auto& [before, after] : left_by_stop) {
    const std::string id = "s-" + before;
    database::create_download("", "d1", kPeer, "me", {offered(id)});
    database::change_status_file_to_receive(id, "d1", before);
    expected.push_back({id, after, "0"});
  }
  database::change_status_file_to_receive("a", "d1", "queued");
  expected.push_back({"a", "stopped", "0"});
  std::sort(expected.begin(), expected.end());  // as files_of lists them
  testing::internal::CaptureStdout();
  EXPECT_EQ(request("/stop_download", R"({"id": "d1", "type": "download"})", "from_ui"), R"({"status": "success"})");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("stopping download d1\n"), std::string::npos);
  EXPECT_EQ(files_of("d1"), expected);
  EXPECT_EQ(files_of("d2"), (Rows{{"c", "queued", "0"}}));
  EXPECT_EQ(recorded_stop(), "d1");
  // The page reads it stopped, not failed, now and after a reload or a restart.
  const auto summary = [] { return json::member(json::parse(request("/chat_info", R"({"id": "d1"})", "from_ui")), "info"); };
  const auto stopped = std::count_if(expected.begin(), expected.end(), [](const auto& row) { return row[1] == "stopped"; });
  EXPECT_EQ(json::get_string(summary(), "stopped_files"), std::to_string(stopped));
  EXPECT_EQ(json::get_string(summary(), "failed_files"), "0");
  exec_sql("delete from files_to_receive where id like 's-%'");

  // Queueing a file of another download keeps the stop; one of this download forgets it.
  request("/download_file", R"({"download_id": "d2", "file_id": "c"})", "from_ui");
  EXPECT_EQ(recorded_stop(), "d1");
  engine->check_files_to_download(false);
  EXPECT_EQ(request("/download_file", R"({"download_id": "d1", "file_id": "b"})", "from_ui"),
            R"({"status": "success"})");
  EXPECT_EQ(recorded_stop(), "");
  EXPECT_EQ(files_of("d1"), (Rows{{"a", "stopped", "0"}, {"b", "queued", "40"}}));  // resumes from 40
  EXPECT_EQ(json::get_string(summary(), "stopped_files"), "1");  // b moves again
  EXPECT_TRUE(engine->check_files_wanted());
}

// Download on a transfer whose sender is away: every file waits for it, and the
// transfer still counts what it holds (a whole file, the bytes a cut one gathered),
// after a reload as before it.
TEST_F(DownloadEndpoints, QueueingAWholeDownloadQueuesEveryFileKeepsWhatTheyHoldAndForgetsItsStop) {
  database::create_chat("", "d1", kPeer, "me", "download", "d1");
  database::change_status_file_to_receive("a", "d1", "complete");
  database::update_bytes_transferred_file_to_receive("a", 100);
  database::change_status_file_to_receive("b", "d1", "error");
  database::update_bytes_transferred_file_to_receive("b", 7);
  request("/stop_download", R"({"id": "d1"})", "from_ui");

  request("/download_files", R"({"download_id": "d2"})", "from_ui");
  EXPECT_EQ(recorded_stop(), "d1");
  EXPECT_EQ(request("/download_files", R"({"download_id": "d1"})", "from_ui"), R"({"status": "success"})");
  EXPECT_EQ(files_of("d1"), (Rows{{"a", "queued", "100"}, {"b", "queued", "7"}}));
  EXPECT_EQ(recorded_stop(), "");
  const Json info = json::member(json::parse(request("/chat_info", R"({"id": "d1"})", "from_ui")), "info");
  EXPECT_EQ(json::get_string(info, "bytes_transferred"), "107");
  EXPECT_EQ(json::get_string(info, "size_of_files"), "200");
  EXPECT_EQ(json::get_string(info, "failed_files"), "0");
  EXPECT_EQ(json::get_string(info, "queued_files"), "2");
}

TEST_F(DownloadEndpoints, FileDetailsAndListingsAnswerNullOrEmptyForWhatIsNotThere) {
  for (const char* body : {R"({"id": "a", "type": "text"})", R"({"id": "a", "type": "other"})",
                           R"({"id": "nothing", "type": "download"})", "not json"}) {
    EXPECT_EQ(request("/info_file", body, "from_ui"), "null") << body;
  }
  EXPECT_EQ(json::get_string(json::parse(request("/info_file", R"({"id": "a", "type": "download"})", "from_ui")),
                             "filename"),
            "a.txt");
  EXPECT_EQ(request("/get_new_downloads", R"({"peer": "nobody", "start": "0"})", "from_ui"),
            R"({"downloads": [], "status": "success"})");
  const Json listing = json::parse(request("/get_new_downloads", R"({"peer": ")" + kPeer + R"(", "start": "x"})",
                                           "from_ui"));
  EXPECT_EQ(json::array_items(json::member(listing, "downloads")).size(), 2u);
}

TEST_F(DownloadEndpoints, CreateDownloadHandsChatCreationADownloadChat) {
  const std::string self = quorlin::settings::get_deviceid();
  for (const std::string files : {R"("files": "not a list")", R"("files": [])"}) {
    const std::string body = R"({"id": "made", "sender": ")" + kPeer + R"(", "receiver": ")" + self + R"(", )" + files + "}";
    EXPECT_EQ(request("/create_download", body, "test"), R"({"id": "made", "status": "success"})");
  }
  const std::string body = json::dump(Json{{"id", "made2"},
                                           {"sender", kPeer},
                                           {"receiver", self},
                                           {"files", Json::array({offered("m1"), offered("m2")})}});
  request("/create_download", body, "test");
  // Chat creation stores them after the reply; its last step tells the page.
  EXPECT_TRUE(wait_until([] { return peer_test::events_with_action("new_chat") == 3; }));
  EXPECT_EQ(files_of("made2"), (Rows{{"m1", "queued", "0"}, {"m2", "queued", "0"}}));
}

TEST_F(DownloadEndpoints, PeersReachOnlyTheNoticeOfDeliveredFiles) {
  for (const char* path : {"/create_download", "/download_file", "/download_files", "/stop_download", "/info_file",
                           "/get_new_downloads"}) {
    EXPECT_NE(request(path, "{}", kPeerAddress).find("unknown_endpoint"), std::string::npos) << path;
  }
  EXPECT_EQ(request("/completed_downloads", R"({"files": []})", kPeerAddress), R"({"status": "success"})");
}

// Only the device the files were sent to, at its session's address, can say that
// they arrived; whoever else names them changes nothing and tells the page nothing.
TEST_F(DownloadEndpoints, OnlyTheReceiversNoticeRecordsItsFilesAndTellsThePageOncePerChat) {
  auto sent = [](const std::string& id, const std::string& size) {
    return Json{{"id", id}, {"filename", id}, {"filesize", size}, {"fileurl", "/x/" + id}};
  };
  database::create_upload("", "u1", "me", kPeer, {sent("f1", "10"), sent("f2", "20")});
  database::create_upload("", "u2", "me", kPeer, {sent("f3", "30")});
  database::create_upload("", "u3", "me", peer_test::kOtherPeer, {sent("f4", "40")});
  const std::string other_address = "192.168.1.21";
  quorlin::sessions::register_session(kPeer, kPeerAddress);
  quorlin::sessions::register_session(peer_test::kOtherPeer, other_address);

  auto notice = [](const std::string& id, const std::string& chat) {
    return Json{{"bytes_transferred", "1"}, {"chat_id", chat}, {"filesize", "1"}, {"id", id}};
  };
  const Json all = Json::array({notice("f1", "u1"), notice("f2", "u1"), notice("f3", "u2"), notice("f4", "u3")});
  const std::string success = R"({"status": "success"})";
  const struct {
    const char* who;
    std::string caller;
    Json files;
    std::string reply;
    Rows bytes;  // f1 .. f4 afterwards
    std::vector<std::string> chats;
  } cases[] = {
      // Asked who it is, on a loopback address where nobody answers: refused, so
      // that a receiver not yet confirmed there keeps its notice for later.
      {"a host that holds no session", "127.47.0.9", all, R"({"error_code": "unknown_sender", "status": "error"})",
       {{"f1", "0"}, {"f2", "0"}, {"f3", "0"}, {"f4", "0"}}, {}},
      {"a local caller", "from_ui", all, success, {{"f1", "0"}, {"f2", "0"}, {"f3", "0"}, {"f4", "0"}}, {}},
      // Answered alike, as for files it does not know.
      {"another device", other_address, Json::array({notice("f1", "u1"), notice("f3", "u2")}), success,
       {{"f1", "0"}, {"f2", "0"}, {"f3", "0"}, {"f4", "0"}}, {}},
      {"the receiver, of another's and an unknown file", kPeerAddress,
       Json::array({notice("f4", "u3"), notice("unknown", "u1")}), success,
       {{"f1", "0"}, {"f2", "0"}, {"f3", "0"}, {"f4", "0"}}, {}},
      // The page hears of the uploads the files belong to, whatever chat the notice names.
      {"the receiver", kPeerAddress,
       Json::array({notice("f1", "u1"), notice("f3", "u3"), Json{{"id", "f2"}}, notice("f4", "u3"),
                    notice("unknown", "u9")}),
       success, {{"f1", "10"}, {"f2", "20"}, {"f3", "30"}, {"f4", "0"}}, {"u1", "u2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    exec_sql("update files_to_send set bytes_transferred = 0");
    quorlin::platform::clear_recorded_native_events();
    EXPECT_EQ(request("/completed_downloads", json::dump(Json{{"files", c.files}}), c.caller), c.reply);
    quorlin::api::finish_accepted_notices();
    EXPECT_EQ(rows("select id, bytes_transferred from files_to_send order by id"), c.bytes);
    EXPECT_EQ(completed_chats(), c.chats);
  }
}

// A receiver may send its notice before this device, just started, has met it
// again: the caller is asked who it is, and its notice counts once it answers as
// the receiver with the receiver's certificate.
TEST_F(DownloadEndpoints, AReceiverWithoutASessionYetIsAskedWhoItIs) {
  const std::string folder = std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/notice-peer/";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(quorlin::create_certificate_in(folder));
  httplib::SSLServer peer((folder + "cert.pem").c_str(), (folder + "key.pem").c_str());
  std::atomic<bool> as_receiver{false};
  peer.Post("/api/v1/ping", [&](const httplib::Request&, httplib::Response& res) {
    const std::string id = as_receiver ? kPeer : peer_test::kOtherPeer;
    res.set_content(json::dump(Json{{"remote_id", id}, {"status", "success"}}), "application/json");
  });
  const std::string address = "127.46.0.1";
  ASSERT_TRUE(peer.bind_to_port(address.c_str(), 45001));
  std::thread serving([&] { peer.listen_after_bind(); });
  test_support::fresh_session_table();
  database::create_upload("", "u1", "me", kPeer, {Json{{"id", "f1"}, {"filename", "f1"}, {"filesize", "10"}}});
  database::create_upload("", "u2", "me", kPeer, {Json{{"id", "f2"}, {"filename", "f2"}, {"filesize", "20"}}});

  // Answering as another device is no answer for the receiver.
  EXPECT_EQ(request("/completed_downloads", R"({"files": [{"id": "f1"}]})", address),
            R"({"error_code": "unknown_sender", "status": "error"})");
  quorlin::api::finish_accepted_notices();
  EXPECT_EQ(completed_chats(), std::vector<std::string>{});
  // That host is the other device now; once it has left, the receiver comes.
  EXPECT_EQ(quorlin::sessions::device_at(address), peer_test::kOtherPeer);
  quorlin::sessions::unregister_session(peer_test::kOtherPeer);
  as_receiver = true;
  request("/completed_downloads", R"({"files": [{"id": "f2"}]})", address);
  quorlin::api::finish_accepted_notices();
  EXPECT_EQ(completed_chats(), std::vector<std::string>{"u2"});
  EXPECT_EQ(rows("select id, bytes_transferred from files_to_send order by id"), (Rows{{"f1", "0"}, {"f2", "20"}}));
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), address);

  peer.stop();
  serving.join();
  test_support::fresh_session_table();
}

// Notices wait for the store in a short line: one that finds it full, and one that
// lists more files than a receiver ever reports at once, are refused and leave
// nothing; their sender sends them again.
TEST_F(DownloadEndpoints, NoticesBeyondTheLineOrTooLongAreRefusedAndLeaveNothing) {
  std::vector<Json> sent;
  for (int n = 0; n < 12; ++n) {
    sent.push_back(Json{{"id", "f" + std::to_string(n)}, {"filename", "x"}, {"filesize", "10"}});
  }
  database::create_upload("", "u1", "me", kPeer, sent);
  quorlin::sessions::register_session(kPeer, kPeerAddress);
  Json::array_t long_list(1001, Json{{"id", "f11"}, {"chat_id", "u1"}});
  EXPECT_EQ(request("/completed_downloads", json::dump(Json{{"files", long_list}}), kPeerAddress),
            R"({"error_code": "too_many_files", "status": "error"})");

  std::vector<std::string> replies;
  {
    // The worker waits for the store while the notices come.
    std::lock_guard<std::mutex> store_busy(quorlin::mutex_db);
    for (int n = 0; n < 11; ++n) {
      const std::string notice = R"({"files": [{"id": "f)" + std::to_string(n) + R"("}]})";
      replies.push_back(request("/completed_downloads", notice, kPeerAddress));
    }
  }
  quorlin::api::finish_accepted_notices();
  // The line holds 8, and the worker one more once it has taken the first.
  const auto accepted = std::count(replies.begin(), replies.end(), R"({"status": "success"})");
  EXPECT_GE(accepted, 8);
  EXPECT_LE(accepted, 9);
  Rows expected;
  for (int n = 0; n < 12; ++n) {
    const bool taken = n < 11 && replies[static_cast<std::size_t>(n)] == R"({"status": "success"})";
    if (n < 11 && !taken) {
      EXPECT_EQ(replies[static_cast<std::size_t>(n)], R"({"error_code": "busy", "status": "error"})");
    }
    expected.push_back({"f" + std::to_string(n), taken ? "10" : "0"});
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows("select id, bytes_transferred from files_to_send order by id"), expected);
  // Once the line has room, the same notice is taken.
  EXPECT_EQ(request("/completed_downloads", R"({"files": [{"id": "f10"}]})", kPeerAddress), R"({"status": "success"})");
  quorlin::api::finish_accepted_notices();
  EXPECT_EQ(rows("select bytes_transferred from files_to_send where id = 'f10'"), Rows{{"10"}});
}

TEST_F(DownloadEndpoints, NoticesAreRecordedInArrivalOrder) {
  database::create_upload("", "u1", "me", kPeer, {Json{{"id", "f1"}, {"filename", "f1"}, {"filesize", "10"}}});
  database::create_upload("", "u2", "me", kPeer, {Json{{"id", "f2"}, {"filename", "f2"}, {"filesize", "10"}}});
  quorlin::sessions::register_session(kPeer, kPeerAddress);
  quorlin::platform::clear_recorded_native_events();
  request("/completed_downloads", R"({"files": [{"id": "f2"}]})", kPeerAddress);
  request("/completed_downloads", R"({"files": []})", kPeerAddress);
  request("/completed_downloads", R"({"files": [{"id": "f1", "chat_id": "u1"}]})", kPeerAddress);
  EXPECT_TRUE(wait_until([] { return completed_chats().size() == 2; }));
  const auto events = quorlin::platform::recorded_native_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::get_string(json::parse(events[0]), "chat_id"), "u2");
  EXPECT_EQ(json::get_string(json::parse(events[1]), "chat_id"), "u1");
}

}  // namespace
