// The upload request made from chosen paths: its entries, its id, its progress
// texts, and the worker that posts it to the API.

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "platform/platform.h"
#include "shell/file_picker.h"
#include "store/settings.h"
#include "store/uploads.h"
#include "support/page_events.h"
#include "support/wait.h"

namespace {

using quorlin::Json;
namespace json = quorlin::json;
using quorlin::shell::build_upload_request;

// Makes small files under the test root, builds upload requests from their paths with a clock each
// test supplies, and compares the returned Json and the recorded page events with exact
// expectations. The fixture puts the recording sink in place and empties it before each of its
// tests, so the feedback texts read back belong to the request just built. The last test does
// without the fixture: it hands a request to the upload worker and polls the database until the
// file is listed there.
const std::string kPeer(64, 'b');
const std::string kOtherPeer(64, 'c');
const std::string kSender(64, 'a');
constexpr std::uint64_t kHour = 3600000;

std::string test_root() { return qgetenv("QUORLIN_TEST_ROOT").toStdString(); }

// A failed open is not reported: the path comes back all the same, and a missing file then shows
// up in the request with a filesize of 0. Writing by content.size() makes the byte count equal the
// expected filesize.
std::string make_file(const std::string& path, const std::string& content) {
  QFile file(QString::fromStdString(path));
  if (file.open(QIODevice::WriteOnly)) file.write(content.data(), qint64(content.size()));
  return path;
}

// A clock that stands still at a time.
std::function<std::uint64_t()> at(std::uint64_t time) {
  // As time stands still, no progress report falls due, and a request built with this clock raises
  // just its closing text.
  return [time] { return time; };
}

class UploadRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorlin::platform::install_native_sink(nullptr);
    quorlin::platform::clear_recorded_native_events();
    dir_ = test_root() + "/picked";
    // Creates the parent folder along with album, so it has to run before files are written into
    // dir_.
    QDir().mkpath(QString::fromStdString(dir_ + "/album"));
    // Contents of 1, 2 and 3 bytes give each file its own size, so entries that got mixed up would
    // show.
    paths_ = {make_file(dir_ + "/one.txt", "1"), make_file(dir_ + "/two.jpg", "22"),
              make_file(dir_ + "/three", "333")};
  }
  std::string dir_;
  std::vector<std::string> paths_;
};

TEST_F(UploadRequest, ThreeFilesGiveThreeEntriesInOrderAndOneSendingText) {
  // 500 whole hours and 1234 ms: the remainder is dropped, which leaves the "500" that opens the
  // hashed text below.
  const std::uint64_t now = 500 * kHour + 1234;
  const Json request = build_upload_request(paths_, kPeer, kSender, at(now));

  std::string chain;
  // Each digest is hashed together with the next path, starting from an empty chain, so the result
  // depends on the order of the paths and not just on which they are.
  for (const std::string& path : paths_) chain = quorlin::string_utils::hash(chain + path);
  EXPECT_EQ(json::get_string(request, "id"), quorlin::string_utils::hash("500" + chain + kPeer));
  EXPECT_EQ(json::get_string(request, "sender"), kSender);
  EXPECT_EQ(json::get_string(request, "receiver"), kPeer);
  EXPECT_EQ(json::dump(json::member(request, "files")),
            json::dump(Json::array({
                Json{{"filename", "one.txt"}, {"filesize", "1"}, {"fileurl", paths_[0]}, {"isDirectory", "0"}},
                Json{{"filename", "two.jpg"}, {"filesize", "2"}, {"fileurl", paths_[1]}, {"isDirectory", "0"}},
                Json{{"filename", "three"}, {"filesize", "3"}, {"fileurl", paths_[2]}, {"isDirectory", "0"}},
            })));

  const auto events = test_support::page_events("feedback_for_peer");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::dump(events[0]),
            json::dump(Json{{"action", "feedback_for_peer"}, {"feedback", "sending files: 3"}, {"peer_id", kPeer}}));
}

TEST_F(UploadRequest, TheIdIsTheSameOnlyForTheSamePathsPeerAndHour) {
  const std::uint64_t now = 777 * kHour + 10;
  const std::string id = json::get_string(build_upload_request(paths_, kPeer, kSender, at(now)), "id");
  const std::vector<std::string> reordered = {paths_[1], paths_[0], paths_[2]};
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::string peer;
    std::uint64_t time;
    bool same;
  };
  // The id takes the time in whole hours. 777 h + 10 ms and 778 h - 1 ms both give 777, so the id
  // stays; one millisecond later the hour is 778 and the id changes.
  const Case cases[] = {
      {"again within the hour", paths_, kPeer, 778 * kHour - 1, true},
      {"another order", reordered, kPeer, now, false},
      {"another peer", paths_, kOtherPeer, now, false},
      {"the next hour", paths_, kPeer, 778 * kHour, false},
  };
  for (const Case& c : cases) {
    const std::string other = json::get_string(build_upload_request(c.paths, c.peer, kSender, at(c.time)), "id");
    EXPECT_EQ(other == id, c.same) << c.what;
  }
  // No paths: the digest of the hour and the peer alone.
  EXPECT_EQ(json::get_string(build_upload_request({}, kPeer, kSender, at(now)), "id"),
            quorlin::string_utils::hash("777" + kPeer));
}

TEST_F(UploadRequest, FoldersAndVanishedPathsStillGetEntries) {
  const Json request =
      build_upload_request({dir_ + "/album", dir_ + "/vanished.txt"}, kPeer, kSender, at(kHour));
  const auto& files = json::array_items(json::member(request, "files"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(json::get_string(files[0], "filename"), "album");
  EXPECT_EQ(json::get_string(files[0], "isDirectory"), "1");
  // A path that no longer exists is neither skipped nor an error: its name comes from the path,
  // its size is 0 and it counts as a file.
  EXPECT_EQ(json::dump(files[1]), json::dump(Json{{"filename", "vanished.txt"},
                                                  {"filesize", "0"},
                                                  {"fileurl", dir_ + "/vanished.txt"},
                                                  {"isDirectory", "0"}}));
}

TEST_F(UploadRequest, ASlowWalkReportsProgressAtMostOnceASecond) {
  // Each look at the clock is 400 ms later: the file about to be processed is named
  // whenever more than a second has passed since the last report.
  std::uint64_t time = 10 * kHour;
  // Three looks add 1200 ms, the first sum above 1000, so reports fall on the third and the sixth
  // file.
  auto clock = [&time] { return time += 400; };
  std::vector<std::string> many;
  // Three files fill eight places; a repeated path counts again, hence the total of 8.
  for (int i = 0; i < 8; ++i) many.push_back(paths_[i % 3]);
  build_upload_request(many, kPeer, kSender, clock);
  std::vector<std::string> texts;
  for (const Json& event : test_support::page_events("feedback_for_peer"))
    texts.push_back(json::get_string(event, "feedback"));
  // Files seven and eight add just 800 ms, too little for another report. The closing text comes
  // regardless of that limit.
  EXPECT_EQ(texts, (std::vector<std::string>{"processing files: 3/8", "processing files: 6/8", "sending files: 8"}));
}

TEST(UploadWorker, PostedRequestsReachTheApiBeforeTheWorkerEnds) {
  const std::string sender = quorlin::settings::get_deviceid();
  const std::string path = make_file(test_root() + "/posted.txt", "posted");
  const Json request = build_upload_request({path}, kPeer, sender, at(42 * kHour));
  const std::string id = json::get_string(request, "id");
  quorlin::shell::post_upload(json::dump(request));
  quorlin::shell::finish_uploads();  // waits for the post

  // The API records the upload on a worker of its own, after its reply.
  std::vector<Json> files;
  ASSERT_TRUE(test_support::wait_until([&] {
    // Assigned outside the lambda, so the checks below use the result of the last query.
    files = quorlin::database::files_in_upload(id, 0, 10);
    return !files.empty();
  }));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(json::get_string(files[0], "fileurl"), path);
}

}  // namespace
