#include "store/downloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/time_random.h"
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
using Rows = std::vector<std::vector<std::string>>;

Json offered(const std::string& id, const std::string& name, const std::string& size = "100") {
  return store_test::transfer_file(id, name, size, "/dl/" + name);
}

// The store's wake-ups of the download engine, counted since forget_wake_ups().
std::atomic<int> wake_ups{0};
void count_wake_up() { ++wake_ups; }
void forget_wake_ups() {
  quorlin::database::wake_download_engine.set(count_wake_up);
  wake_ups = 0;
}
bool engine_woken() { return wake_ups > 0; }

// A folder of the test's own for files as they stand after they were received.
std::string received_folder() {
  std::string dir = std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/received-XXXXXX";
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  return dir + "/";
}

void put_file(const std::string& path, size_t size) { std::ofstream(path, std::ios::binary) << std::string(size, 'r'); }

void wait_for_next_millisecond() {
  const auto start = quorlin::milliseconds_since_epoch();
  while (quorlin::milliseconds_since_epoch() == start) {
  }
}

// What the download engine does: take the sender's next queued file and finish it.
std::vector<std::string> drain_queue(const std::string& sender) {
  std::vector<std::string> order;
  for (int i = 0; i < 20; ++i) {
    Json next = database::next_file_from_download_queue(sender);
    if (next.is_null()) break;
    order.push_back(json::get_string(next, "file_id"));
    database::change_status_file_to_receive(json::get_string(next, "file_id"), json::get_string(next, "download_id"),
                                            "complete");
  }
  return order;
}

TEST_F(StoreTest, AStoredDownloadIsQueuedWakesTheEngineAndIsHandedOutOneFileAtATime) {
  forget_wake_ups();
  database::create_download("", "older", "peer", "me", {offered("a1", "a1.txt"), offered("a2", "a2.txt"),
                                                        offered("a3", "a3.txt")});
  EXPECT_TRUE(engine_woken());
  wait_for_next_millisecond();
  database::create_download("", "newer", "peer", "me", {offered("b1", "b1.txt"), offered("b2", "b2.txt")});
  database::create_download("", "elsewhere", "other peer", "me", {offered("c1", "c1.txt")});
  // Files of one download stored within the same millisecond, as a short offer usually is.
  exec_sql("update files_to_receive set date_updated = (select min(date_updated) from files_to_receive f "
           "where f.download_id = files_to_receive.download_id)");

  EXPECT_EQ(rows("select id, status, bytes_transferred, sender, download_id from files_to_receive "
                 "where download_id = 'older' order by id"),
            (Rows{{"a1", "queued", "0", "peer", "older"},
                  {"a2", "queued", "0", "peer", "older"},
                  {"a3", "queued", "0", "peer", "older"}}));
  EXPECT_EQ(rows("select sender, receiver, sent, account from downloads where id = 'older'"),
            (Rows{{"peer", "me", "1", ""}}));

  // A file queued again by hand keeps its place; the newest download comes first.
  database::change_status_file_to_receive("a1", "older", "error");
  database::change_status_file_to_receive("a1", "older", "queued");
  EXPECT_EQ(json::dump(database::next_file_from_download_queue("peer")),
            "{\"download_id\": \"newer\", \"file_id\": \"b1\"}");
  EXPECT_EQ(drain_queue("peer"), (std::vector<std::string>{"b1", "b2", "a1", "a2", "a3"}));
  EXPECT_TRUE(database::next_file_from_download_queue("peer").is_null());
  EXPECT_EQ(drain_queue("other peer"), (std::vector<std::string>{"c1"}));
}

TEST_F(StoreTest, AnArrivedFileLeavesTheQueueWithItsCountUntilQueuedAgain) {
  database::create_download("", "d", "peer", "me", {offered("x1", "x1.txt"), offered("x2", "x2.txt")});
  exec_sql("update files_to_receive set date_updated = 5 where id = 'x1'");
  exec_sql("update files_to_receive set date_updated = 4 where id = 'x2'");
  EXPECT_EQ(json::get_string(database::next_file_from_download_queue("peer"), "file_id"), "x1");
  database::mark_file_to_receive_arrived("x1", 5);
  EXPECT_EQ(rows("select status, bytes_transferred from files_to_receive where id = 'x1'"), (Rows{{"arrived", "5"}}));
  EXPECT_EQ(drain_queue("peer"), (std::vector<std::string>{"x2"}));
  // A stop by the user still reaches it, as it reaches queued files.
  database::change_status_files_to_receive("d", "stopped");
  EXPECT_EQ(database::requeue_arrived_files_to_receive(), 0);
  database::change_status_files_to_receive("d", "queued");
  database::mark_file_to_receive_arrived("x1", 5);
  EXPECT_EQ(database::requeue_arrived_files_to_receive(), 1);
  EXPECT_EQ(rows("select status, bytes_transferred from files_to_receive where id = 'x1'"), (Rows{{"queued", "5"}}));
  EXPECT_EQ(database::requeue_arrived_files_to_receive(), 0);
}

TEST_F(StoreTest, FilesStoredInLaterMillisecondsComeFirst) {
  database::create_download("", "d", "peer", "me", {offered("x", "x.txt"), offered("y", "y.txt"), offered("z", "z.txt")});
  exec_sql("update files_to_receive set date_updated = case id when 'x' then 1 when 'y' then 3 else 2 end");
  EXPECT_EQ(drain_queue("peer"), (std::vector<std::string>{"y", "z", "x"}));
}

// A sender offers a file again when it got no reply for the offer. A file already
// queued (or running), arrived, complete or stopped keeps its row as it is; one that
// failed or was never queued is stored anew and starts over. Where this device put a
// file that arrived survives that for the same sender only: another sender reusing
// the id learns nothing and gets nothing counted as received.
TEST_F(StoreTest, ARepeatedOfferStoresAnewOnlyFilesThatFailedOrWereNeverQueued) {
  const std::string dl = received_folder();
  const std::vector<std::string> statuses = {"queued", "arrived", "complete", "complete_sent", "stopped", "error", ""};
  std::vector<Json> first, again;
  for (const std::string& status : statuses) {
    const std::string id = status.empty() ? "never" : status;
    first.push_back(offered(id, id + ".txt"));
    again.push_back(offered(id, id + "-again.txt", "300"));
    // What was received stands where it was put, of the size offered again.
    put_file(dl + id + " (1).txt", 300);
  }
  database::create_download("", "d", "peer", "me", first);
  for (const std::string& status : statuses) {
    const std::string id = status.empty() ? "never" : status;
    exec_sql("update files_to_receive set status = '" + status + "', bytes_transferred = 40, "
             "received_path = '" + dl + id + " (1).txt', date_updated = 5 where id = '" + id + "'");
  }
  forget_wake_ups();
  database::create_download("", "d", "peer", "me", again);
  EXPECT_TRUE(engine_woken());
  EXPECT_EQ(rows("select id, filename, filesize, status, bytes_transferred, fileurl, received_path, "
                 "date_updated = 5 from files_to_receive order by id"),
            (Rows{{"arrived", "arrived.txt", "100", "arrived", "40", "/dl/arrived.txt", dl + "arrived (1).txt", "1"},
                  {"complete", "complete.txt", "100", "complete", "40", "/dl/complete.txt", dl + "complete (1).txt",
                   "1"},
                  // Reported once already: reported again, as the sender asks for it anew.
                  {"complete_sent", "complete_sent.txt", "100", "complete", "40", "/dl/complete_sent.txt",
                   dl + "complete_sent (1).txt", "1"},
                  {"error", "error-again.txt", "300", "queued", "0", "/dl/error-again.txt", dl + "error (1).txt", "0"},
                  {"never", "never-again.txt", "300", "queued", "0", "/dl/never-again.txt", dl + "never (1).txt", "0"},
                  {"queued", "queued.txt", "100", "queued", "40", "/dl/queued.txt", dl + "queued (1).txt", "1"},
                  {"stopped", "stopped.txt", "100", "stopped", "40", "/dl/stopped.txt", dl + "stopped (1).txt", "1"}}));

  exec_sql("update files_to_receive set status = 'error' where id = 'error'");
  exec_sql("update files_to_receive set status = 'complete_sent' where id = 'complete_sent'");
  database::create_download("", "d2", "other peer", "me",
                            {offered("error", "e.txt"), offered("complete", "c.txt"), offered("complete_sent", "s.txt")});
  EXPECT_EQ(rows("select id, sender, status, received_path from files_to_receive where id in ('error', 'complete', "
                 "'complete_sent') order by id"),
            (Rows{{"complete", "peer", "complete", dl + "complete (1).txt"},
                  {"complete_sent", "peer", "complete_sent", dl + "complete_sent (1).txt"},
                  {"error", "other peer", "queued", ""}}));

  // A file without a path or a size in text is stored with empty ones.
  database::create_download("", "d", "peer", "me", {Json{{"id", "n"}, {"filename", "n.txt"}, {"filesize", 5}}});
  EXPECT_EQ(json::dump(database::get_file_to_receive("n")),
            "{\"filename\": \"n.txt\", \"filesize\": \"\", \"fileurl\": \"\", \"id\": \"n\", "
            "\"received_path\": \"\", \"sender\": \"peer\"}");
  EXPECT_TRUE(database::get_file_to_receive("").is_null());

  forget_wake_ups();
  database::create_download("", "empty", "peer", "me", {});
  EXPECT_TRUE(engine_woken());
  EXPECT_EQ(single("select count(*) from downloads"), "3");
}

// A file received once and offered again by its sender is reported again only while
// a regular file of the announced size stands where it was put; one deleted, changed
// or replaced by something else since is stored anew and queued, with no place
// recorded, so that the engine fetches it again into a free name.
TEST_F(StoreTest, AReceivedFileOfferedAgainIsFetchedAgainUnlessItStandsWholeWhereItWasPut) {
  const std::string dl = received_folder();
  struct Case {
    std::string id;
    std::function<void(const std::string& path)> leave;  // what stands at the place now
    bool recorded_in_fileurl_only;                       // a row from before places were recorded apart
    bool stands;
  };
  const std::vector<Case> cases = {
      {"whole", [](const std::string& path) { put_file(path, 100); }, false, true},
      {"whole-old-row", [](const std::string& path) { put_file(path, 100); }, true, true},
      {"deleted", [](const std::string&) {}, false, false},
      {"deleted-old-row", [](const std::string&) {}, true, false},
      {"shorter", [](const std::string& path) { put_file(path, 99); }, false, false},
      {"longer", [](const std::string& path) { put_file(path, 101); }, false, false},
      {"folder", [](const std::string& path) { mkdir(path.c_str(), 0700); }, false, false},
      {"link", [&](const std::string& path) {
         put_file(dl + "target", 100);
         ASSERT_EQ(symlink((dl + "target").c_str(), path.c_str()), 0);
       }, false, false},
  };
  for (const std::string status : {"complete", "complete_sent"}) {
    SCOPED_TRACE(status);
    exec_sql("delete from files_to_receive");
    std::vector<Json> files;
    for (const Case& c : cases) {
      const std::string path = dl + status + "-" + c.id + ".txt";
      files.push_back(offered(c.id, c.id + ".txt", "100"));
      c.leave(path);
      database::create_download("", "d", "peer", "me", {files.back()});
      exec_sql("update files_to_receive set status = '" + status + "', bytes_transferred = 100, fileurl = '" + path +
               "', received_path = '" + (c.recorded_in_fileurl_only ? "" : path) + "' where id = '" + c.id + "'");
    }
    forget_wake_ups();
    database::create_download("", "d", "peer", "me", files);
    EXPECT_TRUE(engine_woken());
    std::set<std::string> queued;
    for (const Json& next : database::next_files_from_download_queue("peer", 20)) {
      queued.insert(json::get_string(next, "file_id"));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      const std::string path = dl + status + "-" + c.id + ".txt";
      const Rows row = rows("select status, bytes_transferred, received_path from files_to_receive where id = '" +
                            c.id + "'");
      if (c.stands) {
        EXPECT_EQ(row, (Rows{{"complete", "100", c.recorded_in_fileurl_only ? "" : path}}));
        EXPECT_FALSE(queued.count(c.id));
      } else {
        EXPECT_EQ(row, (Rows{{"queued", "0", ""}}));
        EXPECT_TRUE(queued.count(c.id));
      }
    }
    // What stood at the places is left as it was.
    struct stat st {};
    EXPECT_EQ(lstat((dl + status + "-shorter.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 99);
  }
}

TEST_F(StoreTest, StatusChangesResetProgressOnlyWhenQueuingAList) {
  database::create_download("", "d", "peer", "me", {offered("f", "f.txt"), offered("g", "g.txt")});
  database::create_download("", "e", "peer", "me", {offered("h", "h.txt")});
  struct Case {
    const char* what;
    std::function<void()> change;
    Rows expected;  // id, status, bytes_transferred
  };
  const std::vector<Case> cases = {
      {"one file queued again keeps its progress", [] { database::change_status_file_to_receive("f", "d", "queued"); },
       {{"f", "queued", "7"}, {"g", "error", "7"}, {"h", "error", "7"}}},
      {"a file id of another download changes nothing",
       [] { database::change_status_file_to_receive("h", "d", "stopped"); },
       {{"f", "error", "7"}, {"g", "error", "7"}, {"h", "error", "7"}}},
      {"list form, queued", [] { database::change_status_files_to_receive("queued", std::vector<Json>{Json{{"id", "f"}}, Json{{"id", "h"}}, Json::object()}); },
       {{"f", "queued", "0"}, {"g", "error", "7"}, {"h", "queued", "0"}}},
      {"list form, other text", [] { database::change_status_files_to_receive("Queued", std::vector<Json>{Json{{"id", "g"}}}); },
       {{"f", "error", "7"}, {"g", "Queued", "7"}, {"h", "error", "7"}}},
      {"download form, queued", [] { database::change_status_files_to_receive(std::string("d"), std::string("queued")); },
       {{"f", "queued", "7"}, {"g", "queued", "7"}, {"h", "error", "7"}}},
      {"download form, stopped", [] { database::change_status_files_to_receive(std::string("d"), std::string("stopped")); },
       {{"f", "stopped", "7"}, {"g", "stopped", "7"}, {"h", "error", "7"}}},
  };
  for (const auto& c : cases) {
    exec_sql("update files_to_receive set status = 'error', bytes_transferred = 7");
    c.change();
    EXPECT_EQ(rows("select id, status, bytes_transferred from files_to_receive order by id"), c.expected) << c.what;
  }
}

// A folder sent again within the hour keeps its download id; a file of it that
// changed comes under a new id with its old name. The old row goes, whatever it had
// come to, so that the folder lists the name once; nothing else goes.
TEST_F(StoreTest, AFolderOfferedAgainListsAChangedFileOnceAndKeepsEveryOtherFile) {
  database::create_download("", "F", "peer", "me",
                            {offered("a1", "F/a.txt"), offered("b1", "F/b.txt"), offered("c1", "c.txt"),
                             offered("s1", "F/sub/s.txt")});
  database::create_download("", "G", "peer", "me", {offered("g1", "F/b.txt")});
  exec_sql("update files_to_receive set status = 'complete', bytes_transferred = 100 where id in ('a1', 'b1')");
  exec_sql("update files_to_receive set status = 'error', bytes_transferred = 30 where id = 's1'");
  // a stands whole where it was put, so that its offer again reports it again.
  const std::string placed = received_folder() + "a.txt";
  put_file(placed, 100);
  exec_sql("update files_to_receive set received_path = '" + placed + "' where id = 'a1'");

  // b and s changed, d was added; c, a single name outside any folder, came again
  // under another id: two files picked from two places may share a name.
  const std::vector<Json> gone =
      database::create_download("", "F", "peer", "me",
                                {offered("a1", "F/a.txt"), offered("b2", "F/b.txt", "120"), offered("d1", "F/d.txt"),
                                 offered("c2", "c.txt"), offered("s2", "F/sub/s.txt", "90")});
  std::vector<std::string> gone_ids;
  for (const Json& file : gone) gone_ids.push_back(json::get_string(file, "id") + " " + json::get_string(file, "filename"));
  std::sort(gone_ids.begin(), gone_ids.end());
  EXPECT_EQ(gone_ids, (std::vector<std::string>{"b1 F/b.txt", "s1 F/sub/s.txt"}));
  EXPECT_EQ(rows("select id, filename, status, bytes_transferred from files_to_receive order by download_id, id"),
            (Rows{{"a1", "F/a.txt", "complete", "100"},
                  {"b2", "F/b.txt", "queued", "0"},
                  {"c1", "c.txt", "queued", "0"},
                  {"c2", "c.txt", "queued", "0"},
                  {"d1", "F/d.txt", "queued", "0"},
                  {"s2", "F/sub/s.txt", "queued", "0"},
                  {"g1", "F/b.txt", "queued", "0"}}));

  // Two files of one name in one offer, offered again, both stay; another sender's
  // offer under this download id removes none of this sender's files.
  database::create_download("", "H", "peer", "me", {offered("x1", "H/x.txt"), offered("x2", "H/x.txt")});
  database::create_download("", "H", "peer", "me", {offered("x1", "H/x.txt"), offered("x2", "H/x.txt")});
  database::create_download("", "F", "intruder", "me", {offered("i1", "F/a.txt")});
  EXPECT_EQ(single("select group_concat(id) from (select id from files_to_receive where id in "
                   "('x1', 'x2', 'a1', 'i1') order by id)"),
            "a1,i1,x1,x2");
}

TEST_F(StoreTest, CompletedFilesAreListedNewestFirstAndDownloadsArePaged) {
  std::vector<Json> files;
  for (const char* id : {"a", "b", "c", "d", "e"}) files.push_back(offered(id, std::string(id) + ".bin"));
  database::create_download("", "dl", "peer", "me", files);
  database::create_download("", "mine", "other", "me", {offered("o", "o.bin")});
  exec_sql("update files_to_receive set status = 'complete'");
  exec_sql("update files_to_receive set date_created = case id when 'a' then 3 when 'b' then 1 else 2 end");
  database::update_bytes_transferred_file_to_receive("c", 250);  // more than its size: stored as given

  auto complete = database::get_files_to_receive_with_status("peer", "complete", 3);
  ASSERT_EQ(complete.size(), 3u);
  EXPECT_EQ(json::dump(complete[0]),
            "{\"bytes_transferred\": \"0\", \"chat_id\": \"dl\", \"filesize\": \"100\", \"id\": \"a\"}");
  EXPECT_EQ(json::get_string(complete[1], "id"), "e");
  EXPECT_EQ(json::get_string(complete[2], "id"), "d");
  EXPECT_EQ(database::get_files_to_receive_with_status("peer", "queued", 1000).size(), 0u);

  struct Page { int page, size; std::string ids; };
  for (const Page& p : std::vector<Page>{{0, 2, "b c "}, {1, 2, "d e "}, {2, 2, "a "}, {3, 2, ""}}) {
    std::string ids;
    for (const auto& file : database::files_in_download("dl", p.page, p.size)) {
      EXPECT_EQ(json::get_string(file, "fileurl"), "/dl/" + json::get_string(file, "id") + ".bin");
      ids += json::get_string(file, "id") + " ";
    }
    EXPECT_EQ(ids, p.ids) << "page " << p.page;
  }
  EXPECT_EQ(single("select bytes_transferred from files_to_receive where id = 'c'"), "250");
}

TEST_F(StoreTest, DeletingADownloadRemovesItsFilesAndItsChatOnly) {
  database::create_chat("", "dl", "peer", "me", "download", "dl");
  database::create_chat("", "keep", "peer", "me", "download", "keep");
  database::create_download("", "dl", "peer", "me", {offered("f", "f.txt"), offered("g", "g.txt")});
  database::create_download("", "keep", "peer", "me", {offered("h", "h.txt")});
  database::delete_download("dl");
  EXPECT_EQ(rows("select id from files_to_receive"), (Rows{{"h"}}));
  EXPECT_EQ(rows("select id from downloads"), (Rows{{"keep"}}));
  EXPECT_EQ(rows("select id from chats"), (Rows{{"keep"}}));
}

}  // namespace
