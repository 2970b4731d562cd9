/*
 * Checks how chats are stored, marked as sent or unsent, handed out for sending and paged for
 * display. Storing a chat also updates the peer's device row, so tests read both tables back with
 * plain SQL. The sent column is empty for a new chat, 1 once sent and 0 after being marked unsent;
 * both empty and 0 put a chat in the outbox. Where order matters, dates are replaced by SQL after
 * the chats are stored. One listing test also records the events sent out and swaps the listing's
 * clock to make progress reports predictable.
 */
#include "store/chats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "store/settings.h"
#include "store/store_fixture.h"
#include "store/uploads.h"

namespace {

using quorlin::Json;
namespace database = quorlin::database;
namespace json = quorlin::json;
namespace platform = quorlin::platform;
using store_test::exec_sql;
using store_test::rows;
using store_test::single;
using store_test::StoreTest;
using Rows = std::vector<std::vector<std::string>>;

class ChatsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    self = quorlin::settings::get_deviceid();
    // The tests count on this row: unread starts at 3, so one chat from P makes it 4.
    exec_sql("insert into devices (id, last_message, unread) values ('P', 'before', 3)");
  }
  static Rows peer_row() {
    // The dates are compared inside the query, so the expected rows hold 1 for true and no time
    // from the clock.
    return rows("select last_message, date_last_message = date_updated, date_updated > 0, unread from devices "
                "where id = 'P'");
  }
  std::string self;
};

TEST_F(ChatsTest, StoringAChatUpdatesThePeersLastMessageAndUnreadCount) {
  struct Case {
    const char* type;
    bool from_peer;
    const char* data;
    const char* last_message;
    const char* unread;
  };
  // unread grows from 3 to 4 when the peer is the sender, and transfers show a fixed text in place
  // of their data. Case matters in the type: Download with a capital shows its data, d2, as a text
  // chat does.
  for (const Case& c : std::vector<Case>{{"text", false, "hello", "hello", "3"},
                                         {"text", true, "hi there", "hi there", "4"},
                                         {"upload", false, "u1", "_sent_some_files", "3"},
                                         {"download", true, "d1", "_new_files", "4"},
                                         {"Download", true, "d2", "d2", "4"}}) {
    // Each case starts from the same row. With both dates at 0, a later date above 0 proves that
    // this call wrote it.
    exec_sql("update devices set last_message = 'before', unread = 3, date_last_message = 0, date_updated = 0");
    const std::string sender = c.from_peer ? "P" : self;
    const std::string receiver = c.from_peer ? self : "P";
    // The data doubles as the chat's id, so it has to differ between the cases, or one would
    // replace another's row.
    EXPECT_TRUE(database::create_chat("", c.data, sender, receiver, c.type, c.data)) << c.data;
    EXPECT_EQ(peer_row(), (Rows{{c.last_message, "1", "1", c.unread}})) << c.data;
    EXPECT_EQ(rows("select sender, receiver, type, data, sent, date_created = date_updated from chats where id = '" +
                   std::string(c.data) + "'"),
              (Rows{{sender, receiver, c.type, c.data, "", "1"}}));
  }
}

TEST_F(ChatsTest, AChatStoredAgainReplacesItsRowAndReentersTheOutbox) {
  EXPECT_TRUE(database::create_chat("", "c", "P", self, "text", "first"));
  EXPECT_TRUE(database::mark_chat_as_sent("c"));
  EXPECT_EQ(single("select sent from chats where id = 'c'"), "1");
  EXPECT_TRUE(database::create_chat("", "c", "P", self, "text", "second"));
  EXPECT_EQ(rows("select data, sent from chats"), (Rows{{"second", ""}}));
  // The replaced chat counts again: unread goes from 3 to 4 at the first storing and to 5 at the
  // second.
  EXPECT_EQ(single("select unread from devices where id = 'P'"), "5");

  // A peer without a device row gets none.
  EXPECT_TRUE(database::create_chat("", "n", "Q", self, "text", "x"));
  EXPECT_EQ(single("select count(*) from devices"), "1");
  // Marking an id that matches no row still reports success.
  EXPECT_TRUE(database::mark_chat_as_sent("no such chat"));
}

TEST_F(ChatsTest, AFailedUnreadCountStillStoresTheChat) {
  // The trigger fires for updates that name the unread column and undoes the whole statement. The
  // last message still gets through below, so it has to be written by a statement that leaves
  // unread out.
  exec_sql("create trigger refuse_count before update of unread on devices "
           "begin select raise(abort, 'counting refused'); end");
  EXPECT_TRUE(database::create_chat("", "c", "P", self, "text", "still here"));
  EXPECT_EQ(rows("select data from chats"), (Rows{{"still here"}}));
  EXPECT_EQ(peer_row(), (Rows{{"still here", "1", "1", "3"}}));
}

TEST_F(ChatsTest, TheOutboxHandsOutTheTenOldestUnsentChatsOfOneTypeAndReceiver) {
  for (int i = 0; i < 12; ++i) database::create_chat("", "t" + std::to_string(i), self, "P", "text", "m");
  exec_sql("update chats set date_created = 100 - cast(substr(id, 2) as integer)");  // t11 is the oldest
  database::create_chat("", "sent", self, "P", "text", "m");
  database::mark_chat_as_sent("sent");
  // Marked sent and then unsent, this chat has 0 and not an empty string in sent, and has to be
  // handed out all the same.
  database::create_chat("", "again", self, "P", "text", "m");
  database::mark_chat_as_sent("again");
  database::mark_chat_as_unsent("again");
  database::create_chat("", "elsewhere", self, "Q", "text", "m");
  database::create_chat("", "up", self, "P", "upload", "up");
  // Without this the chat would carry the current time and come after all twelve t chats, outside
  // the ten. Date 1 puts it ahead of t11, which has 100 - 11 = 89.
  exec_sql("update chats set date_created = 1 where id = 'again'");

  const auto unsent = database::get_recent_unsent_chats("P", "text");
  std::string ids;
  for (const auto& chat : unsent) ids += json::get_string(chat, "id") + " ";
  // One place goes to again and nine go to t11 down to t3; t2, t1 and t0 are beyond the limit of
  // ten.
  EXPECT_EQ(ids, "again t11 t10 t9 t8 t7 t6 t5 t4 t3 ");
  EXPECT_EQ(json::dump(unsent[1]), "{\"account\": \"\", \"data\": \"m\", \"id\": \"t11\", \"receiver\": \"P\", "
                                   "\"sender\": \"" + self + "\", \"type\": \"text\"}");
  EXPECT_EQ(database::get_recent_unsent_chats("P", "upload").size(), 1u);
}

TEST_F(ChatsTest, SendingAnUploadAgainResetsItsFilesButATextChatOnlyItself) {
  database::create_chat("", "up", self, "P", "upload", "up");
  database::create_upload("", "up", self, "P",
                          {Json{{"id", "f"}, {"filename", "f"}, {"filesize", "9"}, {"fileurl", "/f"}}});
  // The control: g belongs to another upload, so it has to keep its sent mark and its 9 bytes when
  // up is reset.
  database::create_upload("", "other", self, "P",
                          {Json{{"id", "g"}, {"filename", "g"}, {"filesize", "9"}, {"fileurl", "/g"}}});
  database::create_chat("", "t", self, "P", "text", "m");
  database::mark_chat_as_sent("up");
  database::mark_chat_as_sent("t");
  database::mark_files_to_send_as_sent({"f", "g"});
  database::update_bytes_transferred_file_to_send("f", 9);
  database::update_bytes_transferred_file_to_send("g", 9);

  EXPECT_TRUE(database::mark_chat_as_unsent("up"));
  EXPECT_TRUE(database::mark_chat_as_unsent("t"));
  EXPECT_EQ(rows("select id, sent from chats order by id"), (Rows{{"t", "0"}, {"up", "0"}}));
  EXPECT_EQ(rows("select id, sent, bytes_transferred from files_to_send order by id"),
            (Rows{{"f", "0", "0"}, {"g", "1", "9"}}));
}

// A listing whose every chat summary takes 600 ms: the start and the first row are
// read at one time, every later read 600 ms after the one before.
std::atomic<int> slow_listing_reads{0};
uint64_t slow_listing_clock() {
  const int read = slow_listing_reads++;
  // Successive reads give T, T, T + 600, T + 1200 and so on, where T is the fixed start. The third
  // row is thus read 1200 ms after the start, the first gap above 1000.
  return 1700000000000 + 600 * static_cast<uint64_t>(read > 0 ? read - 1 : 0);
}

TEST_F(ChatsTest, APeersChatsAreListedNewestFirstAndTheLoadingBannerIsClosedWithoutTheStoreLock) {
  std::vector<std::string> events;
  std::vector<bool> store_lock_free;
  platform::install_native_sink([&](const std::string& event) {
    events.push_back(event);
    // Getting the lock shows that nobody holds it while the event goes out. It is given back at
    // once because the store needs it afterwards.
    const bool free = quorlin::mutex_db.try_lock();
    if (free) quorlin::mutex_db.unlock();
    store_lock_free.push_back(free);
  });
  const std::string closing = "{\"action\": \"feedback_for_peer\", \"feedback\": \"\", \"peer_id\": \"P\"}";

  // A peer without chats still gets the closing event, so a banner does not stay open over an
  // empty page.
  EXPECT_TRUE(database::get_chats_for_peer("", "P", 0).empty());
  EXPECT_EQ(events, std::vector<std::string>{closing});

  for (int i = 0; i < 25; ++i) {
    const std::string id = "c" + std::to_string(i);
    if (i % 2) database::create_chat("", id, "P", self, "text", id);
    else database::create_chat("", id, self, "P", "text", id);
  }
  // q differs in the peer and acc in the account, so neither may appear in the pages asked for
  // below with an empty account and P.
  database::create_chat("", "q", self, "Q", "text", "q");
  database::create_chat("account", "acc", self, "P", "text", "acc");
  exec_sql("update chats set date_created = cast(substr(id, 2) as integer) where id like 'c%'");

  // Each chat summary takes 600 ms: the first row is read at the start, each later
  // one 600 ms after the one before. A report goes out when more than 1000 ms
  // passed since the last: while the third row is read (2 done), the fifth (4), ...
  events.clear();
  database::set_listing_clock(slow_listing_clock);
  // The counter has to be 0 before the call, since read 0 stands for the start of the listing.
  slow_listing_reads = 0;
  const auto first_page = database::get_chats_for_peer("", "P", 0);
  database::set_listing_clock(nullptr);
  ASSERT_EQ(first_page.size(), 20u);
  EXPECT_EQ(json::get_string(first_page.front(), "id"), "c24");
  EXPECT_EQ(json::get_string(first_page.back(), "id"), "c5");
  EXPECT_EQ(json::get_string(first_page.front(), "data"), "c24");
  std::vector<std::string> expected;
  // Reports come with 2, 4 and so on up to 18 chats done, each 1200 ms after the one before. The
  // end of the page sends the closing event and no 20/20.
  for (int done = 2; done < 20; done += 2) {
    expected.push_back("{\"action\": \"feedback_for_peer\", \"feedback\": \"loading chats..." + std::to_string(done) +
                       "/20\", \"peer_id\": \"P\"}");
  }
  expected.push_back(closing);
  EXPECT_EQ(events, expected);

  // The start is a number of chats to skip: 20 leaves c4 to c0, and 40 is past the end and gives
  // an empty page.
  const auto rest = database::get_chats_for_peer("", "P", 20);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(json::get_string(rest.back(), "id"), "c0");
  EXPECT_TRUE(database::get_chats_for_peer("", "P", 40).empty());
  EXPECT_EQ(database::get_chats_for_peer("account", "P", 0).size(), 1u);
  EXPECT_EQ(store_lock_free, std::vector<bool>(store_lock_free.size(), true));
}

TEST_F(ChatsTest, ChatsStoredInTheSameMillisecondArePagedNewestStoredFirstWithoutRepeatsOrGaps) {
  for (int i = 0; i < 30; ++i) database::create_chat("", "s" + std::to_string(i), self, "P", "text", "same");
  // With one date for all, the order of storing has to decide. Sorting by id would show up, as
  // descending text order puts s9 ahead of s29.
  exec_sql("update chats set date_created = 5");
  std::vector<std::string> listed;
  for (std::uint64_t start : {0u, 20u}) {
    for (const Json& chat : database::get_chats_for_peer("", "P", start)) listed.push_back(json::get_string(chat, "id"));
  }
  std::vector<std::string> expected;
  for (int i = 29; i >= 0; --i) expected.push_back("s" + std::to_string(i));
  EXPECT_EQ(listed, expected);
}

}  // namespace
