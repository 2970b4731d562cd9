/*
 * Drives the store's outbox for files as its callers do and compares the outcome. An upload goes
 * in through create_upload; its files are offered as unsent, marked as sent, counted in bytes and
 * then completed, stopped or sent again. The tests step along that path and check both the store's
 * answers and raw SQL on files_to_send, uploads and chats. The order of calls matters, since later
 * steps rest on the sent mark and byte count that earlier ones left. In files_to_send a sent value
 * of "" or "0" means unsent and "1" means sent.
 */
#include "store/uploads.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "store/chat_summary.h"
#include "store/chats.h"
#include "store/store_fixture.h"
#include "store/transfer_files.h"

namespace {

using quorlin::Json;
namespace database = quorlin::database;
namespace json = quorlin::json;
using store_test::exec_sql;
using store_test::rows;
using store_test::single;
using store_test::StoreTest;

// The path follows from the name, not from the id. Two entries with one name and different ids
// therefore stand for one file on disk, which the test of a changed file relies on.
Json file_entry(const std::string& id, const std::string& name, const std::string& size) {
  return store_test::transfer_file(id, name, size, "/home/u/" + name);
}

// Files as one request of a folder upload would carry them.
std::vector<Json> numbered_files(int first, int count) {
  std::vector<Json> files;
  for (int i = first; i < first + count; ++i)
    files.push_back(file_entry("f" + std::to_string(i), "dir/" + std::to_string(i) + ".txt", "10"));
  return files;
}

// What the unsent-chats sender does: offer the unsent files, mark what was accepted, ask again.
std::vector<size_t> offer_until_done(const std::string& upload_id, std::set<std::string>& offered) {
  // The result holds the size of each batch and ends in 0 when the outbox ran dry. The limit of
  // ten rounds ends the loop if files keep coming back, and the closing 0 is then absent.
  std::vector<size_t> batches;
  for (int round = 0; round < 10; ++round) {
    auto batch = database::get_recent_unsent_files_to_send(upload_id);
    batches.push_back(batch.size());
    if (batch.empty()) break;
    std::vector<std::string> ids;
    for (const auto& file : batch) {
      ids.push_back(json::get_string(file, "id"));
      offered.insert(ids.back());
    }
    // The sent mark is what takes these files out of the next query; without it each round would
    // get the same batch again.
    EXPECT_TRUE(database::mark_files_to_send_as_sent(ids));
  }
  return batches;
}

TEST_F(StoreTest, ALargeUploadIsOfferedInBatchesOfAThousandAndAgainWhenResent) {
  // A folder of 2500 files arrives in three requests under one upload id.
  database::create_upload("", "up1", "me", "peer", numbered_files(0, 1000));
  database::create_upload("", "up1", "me", "peer", numbered_files(1000, 1000));
  database::create_upload("", "up1", "me", "peer", numbered_files(2000, 500));
  // These three are unsent as well, so they would turn up in the batches if the query did not keep
  // to one upload id.
  database::create_upload("", "other", "me", "peer", numbered_files(5000, 3));

  std::set<std::string> offered;
  EXPECT_EQ(offer_until_done("up1", offered), (std::vector<size_t>{1000, 1000, 500, 0}));
  // The batches add up to 1000 + 1000 + 500 = 2500, and as many distinct ids means that no file
  // was offered twice.
  EXPECT_EQ(offered.size(), 2500u);
  EXPECT_EQ(offered.count("f5000"), 0u);
  EXPECT_EQ(single("select count(*) from uploads"), "2");
  EXPECT_EQ(rows("select sender, receiver, sent, account from uploads where id = 'up1'"),
            (std::vector<std::vector<std::string>>{{"me", "peer", "false", ""}}));

  // Sending the chat again puts every file of the upload back into the outbox.
  database::update_bytes_transferred_file_to_send("f7", 5);
  database::mark_chat_as_unsent("up1");
  // f7 had 5 bytes counted, so a full 2500 rows at 0 shows that the resend clears progress along
  // with the sent mark.
  EXPECT_EQ(single("select count(*) from files_to_send where upload_id = 'up1' and sent = '0' and "
                   "bytes_transferred = 0"),
            "2500");
  offered.clear();
  EXPECT_EQ(offer_until_done("up1", offered), (std::vector<size_t>{1000, 1000, 500, 0}));
}

TEST_F(StoreTest, StoringAFileAgainStartsItOverAndLeavesItsSiblingsAlone) {
  database::create_upload("", "up", "me", "peer", {file_entry("a", "a.txt", "100"), file_entry("b", "b.txt", "200")});
  database::mark_files_to_send_as_sent({"a", "b"});
  database::update_bytes_transferred_file_to_send("a", 40);
  database::update_bytes_transferred_file_to_send("b", 80);

  Json numeric_size = file_entry("a", "a2.txt", "");
  numeric_size["filesize"] = 300;  // not a string: stored as ""
  database::create_upload("", "up", "me", "peer", {numeric_size});

  // a is matched by its id although its name and path differ now: sent falls from 1 to "" and the
  // count from 40 to 0. b was absent from the second request, yet it keeps 1 and 80, since a
  // request adds to an upload and is not its full list.
  EXPECT_EQ(rows("select id, filename, filesize, sent, bytes_transferred from files_to_send order by id"),
            (std::vector<std::vector<std::string>>{{"a", "a2.txt", "", "", "0"}, {"b", "b.txt", "200", "1", "80"}}));
  EXPECT_EQ(database::get_recent_unsent_files_to_send("up").size(), 1u);
}

// The same files sent again within the hour come under the same upload and file
// ids. What the receiver took whole is not fetched again, so it stays whole; a file
// changed since (another size, so another id) replaces the row of its path.
TEST_F(StoreTest, AnUploadStoredAgainKeepsWhatTheReceiverTookWholeAndListsAChangedFileOnce) {
  // Four files for four histories: whole is completed and comes back the same, changed is
  // completed but comes back with another id and size, half is sent in part, and unsent is never
  // marked.
  database::create_upload("", "up", "me", "peer",
                          {file_entry("whole", "whole.txt", "100"), file_entry("changed", "changed.txt", "200"),
                           file_entry("half", "half.txt", "300"), file_entry("unsent", "unsent.txt", "400")});
  database::mark_files_to_send_as_sent({"whole", "changed", "half"});
  // Completion sets the count to the stored size, here 100 and 200. Both files belong to one
  // upload, so its id is returned once.
  EXPECT_EQ(database::mark_as_completed_files_to_send({Json{{"id", "whole"}}, Json{{"id", "changed"}}}, "peer"),
            std::vector<std::string>{"up"});
  database::update_bytes_transferred_file_to_send("half", 150);
  // An old date on every row works as a marker: a row written anew gets another date, so
  // date_created = 1 later tells kept rows from replaced ones.
  exec_sql("update files_to_send set date_created = 1");

  database::create_upload("", "up", "me", "peer",
                          {file_entry("whole", "whole.txt", "100"), file_entry("changed 2", "changed.txt", "250"),
                           file_entry("half", "half.txt", "300"), file_entry("unsent", "unsent.txt", "400")});
  // Just whole keeps its date, its mark and its 100 bytes. half starts from 0 again despite its
  // 150, and changed is gone because changed 2 took over its path.
  EXPECT_EQ(rows("select id, fileurl, filesize, sent, bytes_transferred, date_created = 1 from files_to_send "
                 "order by id"),
            (std::vector<std::vector<std::string>>{{"changed 2", "/home/u/changed.txt", "250", "", "0", "0"},
                                                   {"half", "/home/u/half.txt", "300", "", "0", "0"},
                                                   {"unsent", "/home/u/unsent.txt", "400", "", "0", "0"},
                                                   {"whole", "/home/u/whole.txt", "100", "1", "100", "1"}}));
  std::set<std::string> offered;
  EXPECT_EQ(offer_until_done("up", offered), (std::vector<size_t>{3, 0}));
  EXPECT_EQ(offered, (std::set<std::string>{"changed 2", "half", "unsent"}));

  // Whole in another upload, or sent to another device, is no reason to keep a file.
  database::create_upload("", "other", "me", "peer", {file_entry("whole", "whole.txt", "100")});
  // A file id has one row in the whole table, so storing it under other moves it there, unsent and
  // at 0.
  EXPECT_EQ(rows("select upload_id, sent, bytes_transferred from files_to_send where id = 'whole'"),
            (std::vector<std::vector<std::string>>{{"other", "", "0"}}));
  // Files without a path never stand for one another.
  database::create_upload("", "bare", "me", "peer",
                          {store_test::transfer_file("p", "p.txt", "1", ""), store_test::transfer_file("q", "q.txt", "2", "")});
  EXPECT_EQ(single("select count(*) from files_to_send where upload_id = 'bare'"), "2");
}

// A stop cut a file: its count is kept with the stop, the upload's record says so,
// and the stop holds until the file moves, or is sent or stored again.
TEST_F(StoreTest, AStoppedFileKeepsItsCountAndShowsStoppedUntilItIsSentAgain) {
  struct Case {
    const char* name;
    std::function<void()> again;
  };
  const std::vector<Case> cases = {
      {"moves again", [] { database::update_bytes_transferred_file_to_send("a", 60); }},
      {"resent", [] { database::mark_chat_as_unsent("up"); }},
      {"stored again", [] { database::create_upload("", "up", "me", "peer", {file_entry("a", "a.txt", "100")}); }},
  };
  for (const Case& c : cases) {
    // The cases reuse the ids up, a and b in one database, so each starts by clearing the rows of
    // the case before.
    exec_sql("delete from files_to_send");
    exec_sql("delete from chats");
    database::create_chat("", "up", "me", "peer", "upload", "up");
    database::create_upload("", "up", "me", "peer", {file_entry("a", "a.txt", "100"), file_entry("b", "b.txt", "10")});
    database::mark_files_to_send_as_sent({"a", "b"});
    database::mark_file_to_send_stopped("a", 40);

    Json record = database::chat_info("up");
    EXPECT_EQ(json::get_string(record["info"], "stopped_files"), "1") << c.name;
    EXPECT_EQ(json::get_string(record["info"], "bytes_transferred"), "40") << c.name;
    EXPECT_EQ(json::get_string(record["files"][0], "state"), "stopped") << c.name;
    EXPECT_EQ(json::get_string(record["files"][1], "state"), "") << c.name;
    // a kept its sent mark through the stop, which is why the sender does not pick it up.
    EXPECT_TRUE(database::get_recent_unsent_files_to_send("up").empty()) << c.name << ": offered again on its own";

    c.again();
    record = database::chat_info("up");
    EXPECT_EQ(json::get_string(record["info"], "stopped_files"), "0") << c.name;
    EXPECT_EQ(json::get_string(record["files"][0], "state"), "") << c.name;
  }
}

TEST_F(StoreTest, OutgoingFilesAreLookedUpCompletedAndPaged) {
  database::create_upload("", "up", "me", "peer",
                          {file_entry("c", "c.txt", "30"), file_entry("b", "b.txt", "20"), file_entry("a", "a.txt", "10")});
  // c is the oldest; a and b share one time, so the id decides.
  exec_sql("update files_to_send set date_created = case id when 'c' then 1 else 2 end");

  EXPECT_EQ(json::dump(database::get_file_to_send("b")),
            "{\"filename\": \"b.txt\", \"filesize\": \"20\", \"fileurl\": \"/home/u/b.txt\", \"id\": \"b\", "
            "\"receiver\": \"peer\", \"upload_id\": \"up\"}");
  EXPECT_TRUE(database::get_file_to_send("nope").is_null());
  EXPECT_EQ(json::dump(database::get_recent_unsent_files_to_send("up").front()),
            "{\"filename\": \"c.txt\", \"filesize\": \"30\", \"id\": \"c\"}");

  struct Page { int page, size; std::string ids; };
  // Pages count from 0 over the order c, a, b: with size 2, page 0 holds c and a, page 1 holds b
  // and page 2 is past the end. Size 0 gives an empty page.
  for (const Page& p : std::vector<Page>{{0, 2, "c a "}, {1, 2, "b "}, {2, 2, ""}, {0, 0, ""}}) {
    std::string ids;
    for (const auto& file : database::files_in_upload("up", p.page, p.size)) {
      EXPECT_EQ(json::get_string(file, "fileurl"), "/home/u/" + json::get_string(file, "id") + ".txt");
      ids += json::get_string(file, "id") + " ";
    }
    EXPECT_EQ(ids, p.ids) << "page " << p.page << " of " << p.size;
  }

  // The receiver's report copies each named file's stored size; other members are not
  // used, and files sent to another device are left as unknown ones are.
  database::create_upload("", "up2", "me", "other", {file_entry("d", "d.txt", "40")});
  database::update_bytes_transferred_file_to_send("a", 3);
  const std::vector<Json> report = {Json{{"id", "a"}, {"bytes_transferred", "1"}, {"chat_id", "x"}},
                                    Json{{"filesize", "99"}}, Json{{"id", "zzz"}}, Json{{"id", "d"}}};
  // Of the four entries just a counts: one has no id, zzz is unknown and d went to other. a then
  // reads 10, its stored size, and neither the 3 counted before nor the 1 in the report.
  EXPECT_EQ(database::mark_as_completed_files_to_send(report, "peer"), std::vector<std::string>{"up"});
  EXPECT_EQ(database::mark_as_completed_files_to_send(report, ""), std::vector<std::string>{});
  EXPECT_EQ(database::mark_as_completed_files_to_send({}, "peer"), std::vector<std::string>{});
  EXPECT_EQ(rows("select id, bytes_transferred from files_to_send order by id"),
            (std::vector<std::vector<std::string>>{{"a", "10"}, {"b", "0"}, {"c", "0"}, {"d", "0"}}));
  EXPECT_EQ(database::mark_as_completed_files_to_send({Json{{"id", "d"}}, Json{{"id", "b"}}}, "other"),
            std::vector<std::string>{"up2"});
  EXPECT_EQ(single("select bytes_transferred from files_to_send where id = 'd'"), "40");
}

TEST_F(StoreTest, DeletingAnUploadRemovesItsFilesAndItsChatOnly) {
  database::create_chat("", "up", "me", "peer", "upload", "up");
  database::create_chat("", "keep", "me", "peer", "upload", "keep");
  database::create_chat("", "text", "me", "peer", "text", "hello");
  database::create_upload("", "up", "me", "peer", {file_entry("a", "a.txt", "1"), file_entry("b", "b.txt", "2")});
  database::create_upload("", "keep", "me", "peer", {file_entry("c", "c.txt", "3")});
  // The chat with the id up goes with the upload, without a delete_chat of its own; the text chat
  // has no upload and is deleted by that call.
  database::delete_upload("up");
  database::delete_chat("text");
  EXPECT_EQ(rows("select id from files_to_send"), (std::vector<std::vector<std::string>>{{"c"}}));
  EXPECT_EQ(rows("select id from uploads"), (std::vector<std::vector<std::string>>{{"keep"}}));
  EXPECT_EQ(rows("select id from chats"), (std::vector<std::vector<std::string>>{{"keep"}}));
}

}  // namespace
