/*
 * Drives the upload endpoints through the same request entry point the device uses and checks what
 * they leave in the store and tell the page. A creation request is answered before its files are
 * necessarily stored, so tests wait for a wake-up, or for the handed-over chats to finish, before
 * they read the tables. A progress report is instead checked right after its reply, against the
 * stored count and the native event it raised. Store contents are read back with plain SQL.
 */
#include "api/uploads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "api/chat_creation.h"
#include "foundation/json.h"
#include "platform/platform.h"
#include "store/settings.h"
#include "store/transfer_progress.h"
#include "store/uploads.h"
#include "support/peer_fixture.h"
#include "support/wait.h"

namespace {

namespace json = quorlin::json;
namespace database = quorlin::database;
using quorlin::Json;
using quorlin::api::request;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using peer_test::take_wake_ups;
using store_test::rows;
using store_test::single;
using test_support::wait_until;
using Rows = std::vector<std::vector<std::string>>;

// 64 characters, all hex digits, which is also the form the tests expect of file ids.
const std::string kUpload = std::string(63, 'd') + "4";

// Every value is text, the size and the directory flag included.
Json entry(const std::string& name, const std::string& size, const std::string& path) {
  return Json{{"filename", name}, {"filesize", size}, {"fileurl", path}, {"isDirectory", "0"}};
}

std::string upload_request(const std::string& sender, const std::string& receiver, const Json::array_t& files) {
  return json::dump(Json{{"files", files}, {"id", kUpload}, {"receiver", receiver}, {"sender", sender}});
}

// Capitals sort before small letters here, so "Trip/b.png" comes ahead of "a.txt".
Rows files_of(const std::string& receiver) {
  return rows("select filename, filesize, fileurl, upload_id from files_to_send where receiver = '" + receiver +
              "' order by filename");
}

// Same order as files_of, so one index means the same file for either receiver and ids can be
// compared pairwise.
std::vector<std::string> ids_of(const std::string& receiver) {
  std::vector<std::string> ids;
  for (const auto& row : rows("select id from files_to_send where receiver = '" + receiver + "' order by filename")) {
    ids.push_back(row[0]);
  }
  return ids;
}

class UploadsTest : public peer_test::PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    self = quorlin::settings::get_deviceid();
  }
  // Posts the request and waits until chat creation has handled it.
  void post_upload(const std::string& receiver, const Json::array_t& files) {
    // The caller "from_ui" stands for the device's own page; a network address in its place gets
    // these endpoints refused. This reply only shows that the request was taken.
    EXPECT_EQ(request("/create_upload", upload_request(self, receiver, files), "from_ui"),
              json::dump(Json{{"id", kUpload}, {"status", "success"}}));
    // Each call expects exactly one new wake-up, even after earlier posts in the same test. A
    // failed ASSERT here leaves only this helper, and the test goes on.
    ASSERT_TRUE(wait_until([] { return take_wake_ups() == 1; }));
  }
  std::string self;
};

TEST_F(UploadsTest, AnUploadStoresItsFilesUnderIdsFixedByEntryUploadAndReceiver) {
  const Json a = entry("a.txt", "10", "/home/u/a.txt");
  const Json b = entry("Trip/b.png", "20", "/home/u/Trip/b.png");
  post_upload(kPeer, {a, a, b});

  EXPECT_EQ(rows("select sender, receiver, type, data from chats"), (Rows{{self, kPeer, "upload", kUpload}}));
  EXPECT_EQ(single("select count(*) from uploads where id = '" + kUpload + "'"), "1");
  // Two equal entries are one file.
  EXPECT_EQ(files_of(kPeer), (Rows{{"Trip/b.png", "20", "/home/u/Trip/b.png", kUpload},
                                   {"a.txt", "10", "/home/u/a.txt", kUpload}}));
  const std::vector<std::string> ids = ids_of(kPeer);
  for (const std::string& id : ids) {
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(ids[0], ids[1]);

  // The same request again gives the same ids; another receiver other ones.
  post_upload(kPeer, {a, b});
  // Entry b was third in the first request and is second now, so an equal id shows that position
  // plays no part. Comparing whole lists also shows that repeating the request added no rows.
  EXPECT_EQ(ids_of(kPeer), ids);
  post_upload(kOtherPeer, {a, b});
  const std::vector<std::string> other = ids_of(kOtherPeer);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_NE(other[0], ids[0]);
  EXPECT_NE(other[1], ids[1]);
}

// A long upload is read and stored file by file: all of its files, in the order
// sent; a failure on the way, logged, leaves none of them and no upload.
TEST_F(UploadsTest, ALongUploadIsStoredWholeAndInOrderOrNotAtAll) {
  constexpr int kFiles = 2500;
  Json::array_t files;
  Rows expected;
  for (int i = 0; i < kFiles; ++i) {
    // Names count down while sizes count up: i = 0 gives f2500.bin of size 0, i = 2499 gives
    // f1.bin of size 2499.
    const std::string name = "f" + std::to_string(kFiles - i) + ".bin";  // not in the order of their names
    files.push_back(entry(name, std::to_string(i), "/home/u/" + name));
    expected.push_back({name, std::to_string(i), "/home/u/" + name});
  }
  post_upload(kPeer, files);
  EXPECT_EQ(rows("select filename, filesize, fileurl from files_to_send where upload_id = '" + kUpload +
                 "' order by rowid"),
            expected);
  EXPECT_EQ(single("select count(*) from uploads"), "1");

  // Clears the first upload, so that the zero counts below speak of the second request alone.
  database::delete_upload(kUpload);
  // f700.bin is entry 1800, so 1800 files go in before the refusal. SQLite's abort undoes only the
  // failing statement; the earlier rows vanish only if the whole transaction is rolled back.
  store_test::exec_sql("create trigger refuse_file before insert on files_to_send when new.filename = 'f700.bin' "
                       "begin select raise(abort, 'file refused'); end");
  testing::internal::CaptureStdout();
  EXPECT_EQ(request("/create_upload", upload_request(self, kPeer, files), "from_ui"),
            json::dump(Json{{"id", kUpload}, {"status", "success"}}));
  // post_upload would not do here: a failed upload raises no wake-up to wait for.
  quorlin::api::wait_for_handed_over_chats();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("storing a chat failed: file refused"), std::string::npos);
  EXPECT_EQ(single("select count(*) from files_to_send"), "0");
  EXPECT_EQ(single("select count(*) from uploads"), "0");
  EXPECT_EQ(single("select count(*) from chats"), "0");
  EXPECT_EQ(take_wake_ups(), 0);
}

TEST_F(UploadsTest, AnUploadWithoutReceiverIsRefusedButStillAnsweredWithItsId) {
  // Short enough to be handled before the reply.
  EXPECT_EQ(request("/create_upload", json::dump(Json{{"id", "u"}}), "from_ui"),
            json::dump(Json{{"id", "u"}, {"status", "success"}}));
  EXPECT_EQ(single("select count(*) from chats"), "0");
  EXPECT_EQ(single("select count(*) from uploads"), "0");
}

TEST_F(UploadsTest, AProgressReportIsStoredAndShownLikeTheFileServersOwn) {
  // Written straight to the store so that the file ids are known in advance.
  database::create_upload("", kUpload, self, kPeer,
                          {Json{{"filename", "a.txt"}, {"filesize", "100"}, {"fileurl", "/home/u/a.txt"}, {"id", "fa"}},
                           Json{{"filename", "b.txt"}, {"filesize", "50"}, {"fileurl", "/home/u/b.txt"}, {"id", "fb"}}});
  // A count on the other file, checked at the end to show that reports for "fa" leave it alone.
  database::update_bytes_transferred_file_to_send("fb", 7);
  // An empty stored means no such file: the event then carries the reported bytes as sent, with
  // device and path empty and a total of 0. For a known file it carries the stored number, so
  // "0042" is shown as "42".
  struct Case {
    std::string file_id, bytes, stored, device, filepath, total;
  } cases[] = {
      {"fa", "0042", "42", kPeer, "/home/u/a.txt", "100"},
      {"fa", "no digits", "0", kPeer, "/home/u/a.txt", "100"},
      {"unknown", "5", "", "", "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Drops the previous case's event, so that exactly one is expected each time.
    quorlin::platform::clear_recorded_native_events();
    const Json body{{"bytes_transferred", c.bytes}, {"chat_id", kUpload}, {"file_id", c.file_id}};
    EXPECT_EQ(request("/bytes_transferred", json::dump(body), "from_ui"), json::dump(Json{{"status", "success"}}));
    if (!c.stored.empty()) {
      EXPECT_EQ(single("select bytes_transferred from files_to_send where id = '" + c.file_id + "'"), c.stored);
    }
    const auto events = quorlin::platform::recorded_native_events();
    ASSERT_EQ(events.size(), 1u);
    const Json event = json::parse(events[0]);
    const std::string count = c.stored.empty() ? c.bytes : c.stored;
    EXPECT_EQ(json::dump(event),
              json::dump(Json{{"action", "update_bytes_transferred"},
                              {"bytes_transferred", count},
                              {"chat_id", kUpload},
                              {"device", c.device},
                              {"file_id", c.file_id},
                              {"filepath", c.filepath},
                              {"other_files", database::info_of_other_files_in_upload(kUpload, c.file_id)},
                              {"total_bytes", c.total}}));
    // The expected event takes other_files from the store's own function, so this literal pins its
    // count: both files, the reported one included, and still 2 for an unknown id.
    EXPECT_EQ(json::get_string(json::member(event, "other_files"), "number_of_files"), "2");
  }
  EXPECT_EQ(single("select bytes_transferred from files_to_send where id = 'fb'"), "7");
}

TEST_F(UploadsTest, UploadEndpointsAreClosedToPeers) {
  for (const char* path : {"/create_upload", "/stop_upload", "/bytes_transferred"}) {
    // A peer's address as caller gets the same answer as a path that does not exist.
    EXPECT_EQ(request(path, upload_request(kPeer, self, {entry("a", "1", "/etc/passwd")}), "192.168.1.20"),
              json::dump(Json{{"endpoint", path}, {"error_code", "unknown_endpoint"}, {"status", "error"}}));
  }
  EXPECT_EQ(single("select count(*) from files_to_send"), "0");
}

}  // namespace
