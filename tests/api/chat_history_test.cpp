/*
 * These tests send chat requests through request() and check the JSON replies together with the
 * database rows, wake-ups and bus calls that result. The fixture fills the history with one peer
 * and fetches pages as plain id lists, while the resend and folder tests create their transfers
 * directly in the store. Store functions insert the rows first and raw SQL then sets dates or sent
 * states, so the setup has to finish before the request it prepares.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QUrl>
#include <string>
#include <vector>

#include "api/api.h"
#include "foundation/json.h"
#include "platform/platform.h"
#include "store/chats.h"
#include "store/downloads.h"
#include "store/settings.h"
#include "store/transfer_files.h"
#include "store/uploads.h"
#include "support/fake_bus.h"
#include "support/fake_opener.h"
#include "support/peer_fixture.h"
#include "support/test_files.h"

namespace {

namespace database = quorlin::database;
namespace json = quorlin::json;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using peer_test::take_wake_ups;
using quorlin::Json;
using quorlin::api::request;
using store_test::exec_sql;
using store_test::rows;
using store_test::transfer_file;
using Rows = std::vector<std::vector<std::string>>;

std::string chat_id(int n) { return "chat-" + std::to_string(n); }

class ChatHistoryTest : public peer_test::PeerTest {
 protected:
  // Chats 0..count-1 with the peer, alternately sent and received; chat n is the n-th oldest.
  void store_chats_with_peer(int count) {
    const std::string self = quorlin::settings::get_deviceid();
    for (int n = 0; n < count; ++n) {
      // Even numbers are sent by this device and odd ones by the peer, so chat-0 and chat-2 are
      // ours and chat-1 is theirs.
      const bool mine = n % 2 == 0;
      database::create_chat("", chat_id(n), mine ? self : kPeer, mine ? kPeer : self, "text",
                            "message " + std::to_string(n));
      // Fixed dates keep the order independent of how fast the loop runs: chat-24 gets 1024 and is
      // the newest, chat-0 gets 1000 and is the oldest.
      exec_sql("update chats set date_created = " + std::to_string(1000 + n) + " where id = '" + chat_id(n) + "'");
    }
    // A chat with another peer: if the reply were not filtered by peer, this id would break the
    // exact id lists and sizes the tests expect.
    database::create_chat("", "elsewhere", kOtherPeer, self, "text", "not with the peer");
  }

  // Takes start as Json rather than a string so that a test can also send the wrong type. A bad
  // status is recorded without stopping, and a page with no chats gives an empty vector.
  static std::vector<std::string> page_ids(const Json& start) {
    const Json reply =
        json::parse(request("/get_chats_for_peer", json::dump(Json{{"peer", kPeer}, {"start", start}}), "from_ui"));
    EXPECT_EQ(json::get_string(reply, "status"), "success");
    std::vector<std::string> ids;
    for (const Json& chat : json::array_items(json::member(reply, "chats")))
      ids.push_back(json::get_string(chat, "id"));
    return ids;
  }

  // Counts down from newest, so (4, 5) gives chat-4 to chat-0. A count above newest + 1 would run
  // into negative numbers.
  static std::vector<std::string> ids_newest_first(int newest, int count) {
    std::vector<std::string> ids;
    for (int n = newest; n > newest - count; --n) ids.push_back(chat_id(n));
    return ids;
  }
};

TEST_F(ChatHistoryTest, PagesOfTwentyNewestFirst) {
  store_chats_with_peer(25);
  // start is the number of newest chats to skip. Of 25 chats, "20" skips chat-24 to chat-5 and
  // leaves five, and "25" skips them all. The largest unsigned 64-bit value must give an empty
  // page too, not wrap round to the first. Text without leading digits reads as 0.
  const struct {
    Json start;
    std::vector<std::string> ids;
  } pages[] = {
      {"0", ids_newest_first(24, 20)}, {"20", ids_newest_first(4, 5)},   {"25", {}},
      {"18446744073709551615", {}},    {20, ids_newest_first(24, 20)},  // a JSON number reads as 0
      {"", ids_newest_first(24, 20)},  {"x5", ids_newest_first(24, 20)},
  };
  for (const auto& page : pages) EXPECT_EQ(page_ids(page.start), page.ids) << json::dump(page.start);
}

TEST_F(ChatHistoryTest, PageComesWithFullRecordsAndLoadingBanners) {
  store_chats_with_peer(3);
  // Drops events recorded during setup, so that the first one left comes from the request.
  quorlin::platform::clear_recorded_native_events();
  const Json reply = json::parse(request("/get_chats_for_peer", json::dump(Json{{"peer", kPeer}}), "from_ui"));
  const Json::array_t& chats = json::array_items(json::member(reply, "chats"));
  ASSERT_EQ(chats.size(), 3u);
  // Index 0 is the newest chat, chat-2, which this device sent; index 1 is chat-1, which came from
  // the peer.
  EXPECT_EQ(json::get_string(chats[0], "data"), "message 2");
  EXPECT_EQ(json::get_string(chats[0], "receiver"), kPeer);
  EXPECT_EQ(json::get_string(chats[1], "sender"), kPeer);
  EXPECT_TRUE(json::member(chats[0], "info").is_null());

  const auto banner = [](const std::string& text) {
    return json::dump(Json{{"action", "feedback_for_peer"}, {"feedback", text}, {"peer_id", kPeer}});
  };
  const std::vector<std::string> events = quorlin::platform::recorded_native_events();
  // Stops the test before the indexing below, where size() - 2 would wrap round on a shorter list.
  // Three entries also keep the loading banner distinct from the two empty ones that end the list.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), banner("loading chats... "));
  EXPECT_EQ(events[events.size() - 2], banner(""));
  EXPECT_EQ(events.back(), banner(""));

  // Without a peer nothing matches.
  EXPECT_EQ(request("/get_chats_for_peer", "", "from_ui"), R"({"chats": [], "status": "success"})");
}

// An unknown id gets a record of the usual shape instead of an error: the id is echoed, text is
// empty, files is an empty array and status is null.
TEST_F(ChatHistoryTest, ChatInfoOfAnUnknownIdIsAnEmptyRecord) {
  const Json record = json::parse(request("/chat_info", R"({"id": "nope"})", "from_ui"));
  EXPECT_EQ(json::get_string(record, "id"), "nope");
  EXPECT_EQ(json::get_string(record, "sender"), "");
  EXPECT_TRUE(json::member(record, "info").is_null());
  EXPECT_EQ(json::member(record, "files"), Json::array());
  EXPECT_TRUE(json::member(record, "status").is_null());

  store_chats_with_peer(1);
  EXPECT_EQ(json::get_string(json::parse(request("/chat_info", R"({"id": "chat-0"})", "from_ui")), "data"),
            "message 0");
}

TEST_F(ChatHistoryTest, ClearUnreadZeroesThePeersCount) {
  // The date starts at 0 so that the query below can show that clearing the count also stamps the
  // device, without depending on the clock.
  exec_sql("insert into devices (id, unread, date_updated) values ('" + kPeer + "', 4, 0)");
  EXPECT_EQ(request("/clear_unread", json::dump(Json{{"id", kPeer}}), "from_ui"), R"({"status": "success"})");
  EXPECT_EQ(rows("select unread, date_updated > 0 from devices"), (Rows{{"0", "1"}}));
  EXPECT_EQ(request("/clear_unread", R"({"id": "unknown"})", "from_ui"), R"({"status": "success"})");
}

TEST_F(ChatHistoryTest, ResendMakesTheChatAndEveryFileOfItsUploadUnsentAndWakesDelivery) {
  const std::string self = quorlin::settings::get_deviceid();
  database::create_upload("", "up", self, kPeer,
                          {transfer_file("f1", "a", "10", "/a"), transfer_file("f2", "b", "20", "/b"),
                           transfer_file("f3", "c", "30", "/c")});
  // The chat and the upload share the id "up", which is how a single id in the request reaches
  // both the chat row and the three file rows.
  database::create_chat("", "up", self, kPeer, "upload", "up");
  // Sets values that differ from the expected ones, so the checks after the request can pass only
  // if it really reset them.
  exec_sql("update files_to_send set sent = '1', bytes_transferred = 7");
  exec_sql("update chats set sent = '1'");
  // Taking the wake-ups also resets their count, so the 1 expected later belongs to the resend
  // alone and not to the setup.
  take_wake_ups();

  EXPECT_EQ(request("/resend", R"({"id": "up"})", "from_ui"), R"({"status": "success"})");
  EXPECT_EQ(rows("select id, sent, bytes_transferred from files_to_send order by id"),
            (Rows{{"f1", "0", "0"}, {"f2", "0", "0"}, {"f3", "0", "0"}}));
  EXPECT_EQ(rows("select sent from chats where id = 'up'"), (Rows{{"0"}}));
  EXPECT_EQ(database::get_recent_unsent_files_to_send("up").size(), 3u);
  EXPECT_EQ(take_wake_ups(), 1);

  // An unknown chat changes nothing, and delivery is woken all the same.
  EXPECT_EQ(request("/resend", R"({"id": "unknown"})", "from_ui"), R"({"status": "success"})");
  EXPECT_EQ(take_wake_ups(), 1);
}

TEST_F(ChatHistoryTest, OpenFolderForChatRevealsTheEarliestExistingFileOfTheTransfer) {
  // The order of these locals matters: the addresses and the service are built from the bus, and
  // reverse destruction lets it outlive them.
  quorlin::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  quorlin::test::BusAddresses addresses(bus.address());
  quorlin::test::FakeService manager(bus, "org.freedesktop.FileManager1");
  quorlin::test::FakeOpener opener;

  // The space in the folder name checks that the path survives being turned into a URI and back.
  const std::string dir = test_support::test_root() + "/chat files";
  for (const char* name : {"/first.txt", "/second.txt"}) test_support::write_file(dir + name);
  const std::string self = quorlin::settings::get_deviceid();
  database::create_upload("", "up", self, kPeer,
                          {transfer_file("b", "second.txt", "0", dir + "/second.txt"),
                           transfer_file("a", "first.txt", "0", dir + "/first.txt")});
  // File b gets the earlier date although it comes last by id and by name, so choosing by either
  // of those would reveal first.txt and fail the test.
  exec_sql("update files_to_send set date_created = 1 where id = 'b'");
  exec_sql("update files_to_send set date_created = 2 where id = 'a'");
  // A download whose first file has not arrived yet.
  database::create_download("", "down", kPeer, self, {transfer_file("d", "x.txt", "5", dir + "/missing.txt")});

  // Nothing to show is said so, for the page to tell.
  for (const char* body : {R"({"id": "up", "type": "text"})", R"({"id": "down", "type": "download"})",
                           R"({"id": "nope", "type": "upload"})", R"({"id": "up"})"}) {
    // The four bodies are an upload asked for as text, a download whose file is not on disk, an
    // unknown id, and a request without a type.
    EXPECT_EQ(request("/open_folder_for_chat", body, "from_ui"), R"({"error_code": "not_found", "status": "error"})")
        << body;
  }
  EXPECT_EQ(request("/open_folder_for_chat", R"({"id": "up", "type": "upload"})", "from_ui"),
            R"({"status": "success"})");

  const auto calls = manager.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // value(0) yields an empty variant if the call had no arguments, so the size check fails cleanly
  // instead of reading out of range.
  const QStringList uris = calls[0].arguments().value(0).toStringList();
  ASSERT_EQ(uris.size(), 1);
  EXPECT_EQ(QUrl(uris[0]).toLocalFile().toStdString(), dir + "/second.txt");
  // The file manager on the bus took the request, so the opener must not have been used as well.
  EXPECT_TRUE(opener.wait_for_calls(0).empty());
}

}  // namespace
