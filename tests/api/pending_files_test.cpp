/*
 * Tests the list of pending files, from adding and clearing to sending it to chosen peers. Sending
 * replies at once and works on in the background, so tests wait for new_chat events or for rows
 * before they look at the store. Plain files are gathered into one upload per peer, while each
 * folder becomes an upload of its own. Upload ids depend on the hour, so the helpers recompute
 * them and the tests allow for the hour changing midway.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "api/folder_sender.h"
#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "foundation/time_random.h"
#include "store/pending.h"
#include "store/settings.h"
#include "support/peer_fixture.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace {

namespace database = quorlin::database;
namespace json = quorlin::json;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using quorlin::Json;
using quorlin::api::request;
using store_test::rows;
using test_support::wait_until;
using test_support::write_file;
using Rows = std::vector<std::vector<std::string>>;

const std::string kSuccess = R"({"status": "success"})";

// Whole hours since the epoch: the division drops the rest, so all moments within an hour give the
// same number.
std::uint64_t hour_now() { return quorlin::milliseconds_since_epoch() / 3600000; }

// The pending-files upload id for these file paths and that peer in that hour.
std::string pending_upload_id(std::uint64_t hour, const std::vector<std::string>& paths, const std::string& peer) {
  // Hashes the hour first, appends the paths in the order given, then hashes that together with
  // the peer. The same files in another order therefore give another id.
  std::string key = quorlin::string_utils::hash(std::to_string(hour));
  for (const std::string& path : paths) key += path;
  return quorlin::string_utils::hash(key + peer);
}

int files_to_send_for(const std::string& receiver) {
  return std::stoi(store_test::single("select count(*) from files_to_send where receiver = '" + receiver + "'"));
}

std::string send_to(const std::vector<std::string>& peers) {
  return request("/upload_pending_files", json::dump(Json{{"selected_peers", peers}}), "from_ui");
}

class PendingFilesTest : public peer_test::PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // Static, so it goes on counting across the tests of this process and gives each a folder of
    // its own: pending-0, pending-1 and so on.
    static int counter = 0;
    dir_ = test_support::test_root() + "/pending-" + std::to_string(counter++);
  }
  std::string dir_;
};

TEST_F(PendingFilesTest, ListIsAddedToListedAndCleared) {
  EXPECT_EQ(request("/get_pending_files", "", "from_ui"), R"({"files": [], "status": "success"})");
  database::add_pending_folder("/home/u/Photos");
  // The folder already listed stays a folder, the path named twice is added once, and the number 7
  // ends up as an entry with an empty path.
  EXPECT_EQ(request("/pending_files_updated", R"({"files": ["/a b.txt", "/home/u/Photos", "/a b.txt", 7]})", "from_ui"),
            kSuccess);
  // A value that is not a list is accepted but adds nothing, as the listing below shows.
  EXPECT_EQ(request("/pending_files_updated", R"({"files": "/not/a/list"})", "from_ui"), kSuccess);
  EXPECT_EQ(request("/get_pending_files", "{}", "from_ui"),
            R"({"files": [{"is_folder": 1, "path": "/home/u/Photos"}, {"is_folder": 0, "path": "/a b.txt"}, )"
            R"({"is_folder": 0, "path": ""}], "status": "success"})");
  EXPECT_TRUE(quorlin::platform::recorded_native_events().empty());

  EXPECT_EQ(request("/clear_pending_files", "{}", "from_ui"), kSuccess);
  EXPECT_EQ(request("/get_pending_files", "{}", "from_ui"), R"({"files": [], "status": "success"})");
}

TEST_F(PendingFilesTest, FilesAndFoldersBecomeOneUploadEachForEveryChosenPeer) {
  const std::string x = write_file(dir_ + "/a/x.txt", "12345");
  const std::string folder = dir_ + "/b";
  // Enough files that the folder does not fit in one batch; the wait below counts on exactly two.
  for (int i = 0; i < 1200; ++i) write_file(folder + "/sub/f" + std::to_string(i), "");
  const std::string y = write_file(dir_ + "/c/y.txt", "12");
  database::add_pending_files({x});
  database::add_pending_folder(folder);
  database::add_pending_files({y});

  // Read before sending, so that this hour and the one read afterwards enclose the hour the ids
  // were made in.
  const std::uint64_t hour = hour_now();
  EXPECT_EQ(send_to({kPeer, kOtherPeer}), kSuccess);
  // Each peer: the files' upload, and the folder's upload in two batches.
  ASSERT_TRUE(wait_until([] { return peer_test::events_with_action("new_chat") == 6; }));
  EXPECT_TRUE(database::get_pending_files().empty());

  for (const std::string& peer : {kPeer, kOtherPeer}) {
    // The hour may have turned while the test ran.
    std::vector<std::string> ids;
    for (const std::uint64_t h : {hour, hour_now()}) ids.push_back(pending_upload_id(h, {x, y}, peer));
    // One upload for the two files and one for the folder, although the folder was added between
    // them. Its two batches share one upload, giving 2 + 1200 = 1202 files.
    EXPECT_EQ(rows("select count(*) from uploads where receiver = '" + peer + "'"), Rows{{"2"}}) << peer;
    EXPECT_EQ(files_to_send_for(peer), 1202) << peer;

    const Rows files = rows("select filename, filesize, fileurl from files_to_send where receiver = '" + peer +
                            "' and upload_id in ('" + ids[0] + "', '" + ids[1] + "') order by filename");
    EXPECT_EQ(files, (Rows{{"x.txt", "5", x}, {"y.txt", "2", y}})) << peer;

    std::vector<std::string> folder_ids;
    for (const std::uint64_t h : {hour, hour_now()})
      folder_ids.push_back(quorlin::platform::folder_sending::upload_id(folder, peer, h * 3600000));
    // The stored names start with the folder's own name, b, and keep the path below it, so the
    // receiver can rebuild the tree.
    const Rows folder_files =
        rows("select count(*), min(filename) like 'b/sub/f%' from files_to_send where upload_id in ('" + folder_ids[0] +
             "', '" + folder_ids[1] + "')");
    EXPECT_EQ(folder_files, (Rows{{"1200", "1"}})) << peer;
  }
  // The peer is part of the hash, so the same files sent to two peers do not share an upload.
  EXPECT_NE(pending_upload_id(hour, {x, y}, kPeer), pending_upload_id(hour, {x, y}, kOtherPeer));
}

TEST_F(PendingFilesTest, NamesComeFromEitherSeparatorAndMissingFilesWeighNothing) {
  // Covers a backslash path, a bare name and a slash path. None of them exists, so each is
  // recorded with size 0 instead of being left out.
  database::add_pending_files({"C:\\dir\\f.txt", "plain", dir_ + "/gone/g.txt"});
  const std::uint64_t hour = hour_now();
  EXPECT_EQ(send_to({kPeer}), kSuccess);
  ASSERT_TRUE(wait_until([] { return peer_test::events_with_action("new_chat") == 1; }));
  EXPECT_EQ(rows("select filename, filesize from files_to_send order by filename"),
            (Rows{{"f.txt", "0"}, {"g.txt", "0"}, {"plain", "0"}}));
  const std::string id = store_test::single("select id from uploads");
  EXPECT_TRUE(id == pending_upload_id(hour, {"C:\\dir\\f.txt", "plain", dir_ + "/gone/g.txt"}, kPeer) ||
              id == pending_upload_id(hour_now(), {"C:\\dir\\f.txt", "plain", dir_ + "/gone/g.txt"}, kPeer));
}

TEST_F(PendingFilesTest, SendingTheSameFilesAgainWithinTheHourDescribesTheSameUpload) {
  const std::string x = write_file(dir_ + "/x.txt", "1");
  const std::uint64_t hour = hour_now();
  for (int round = 1; round <= 2; ++round) {
    // Sending took the list, so the file has to be added again for the second round.
    database::add_pending_files({x});
    EXPECT_EQ(send_to({kPeer}), kSuccess);
    // Events add up over the rounds; waiting for this round's number keeps the two sends from
    // overlapping.
    ASSERT_TRUE(wait_until([&] { return peer_test::events_with_action("new_chat") == round; }));
  }
  // Past the turn of the hour the second send rightly gets another id, so the checks below would
  // not hold.
  if (hour_now() != hour) GTEST_SKIP() << "the hour turned while the test ran";
  EXPECT_EQ(rows("select id from uploads"), (Rows{{pending_upload_id(hour, {x}, kPeer)}}));
  EXPECT_EQ(files_to_send_for(kPeer), 1);
}

// A folder dropped alone is each peer's folder upload, and no upload of no files beside it.
TEST_F(PendingFilesTest, OnlyFoldersPendingGiveEachPeerTheFoldersUploadAlone) {
  const std::string folder = dir_ + "/only";
  write_file(folder + "/inside.txt", "abc");
  database::add_pending_folder(folder);
  EXPECT_EQ(send_to({kPeer, kOtherPeer}), kSuccess);
  // The files' upload would be posted as soon as the folders are handed over, before
  // their walks end: once both folders are in, it would be too.
  ASSERT_TRUE(wait_until([] {
    // Both peers need their file row as well as the events, since either alone could be there
    // before the other folder is done.
    return files_to_send_for(kPeer) == 1 && files_to_send_for(kOtherPeer) == 1 &&
           peer_test::events_with_action("new_chat") >= 2;
  }));
  EXPECT_EQ(rows("select filename from files_to_send order by receiver"), (Rows{{"only/inside.txt"}, {"only/inside.txt"}}));
  // Looks for uploads that no file belongs to, which is what an upload of no files would leave
  // behind.
  EXPECT_EQ(rows("select id from uploads where id not in (select upload_id from files_to_send)"), Rows{});
  EXPECT_EQ(rows("select count(*) from chats"), Rows{{"2"}});
}

TEST_F(PendingFilesTest, NoPeerChosenEmptiesTheListAndSendsNothing) {
  database::add_pending_files({write_file(dir_ + "/x.txt", "1")});
  database::add_pending_folder(dir_);
  // The body has no selected_peers at all, which counts as choosing nobody.
  EXPECT_EQ(request("/upload_pending_files", "{}", "from_ui"), kSuccess);
  // The list is emptied after the reply, in the background, so it is polled.
  ASSERT_TRUE(wait_until([] { return database::get_pending_files().empty(); }));
  // With no receiver the run has nothing left to post once the list is taken.
  EXPECT_TRUE(rows("select id from uploads").empty());
  EXPECT_TRUE(rows("select id from chats").empty());
}

}  // namespace
