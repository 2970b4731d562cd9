/*
 * Runs walk_and_post over real folders on disk, with a callback that takes each JSON body instead
 * of sending it, and checks how the files are split into batches, named and reported as progress.
 * The fixture's walk parses the bodies in posting order, and batch_sizes reduces them to one
 * number per post. The id that groups posts into one upload is an argument of the walk, so
 * upload_id is tested apart from it. The quitting case ends its process and therefore runs in a
 * child.
 */
#include "api/folder_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "foundation/quitting.h"
#include "platform/platform.h"
#include "store/settings.h"
#include "support/peer_fixture.h"
#include "support/test_files.h"

namespace {

namespace json = quorlin::json;
namespace sending = quorlin::platform::folder_sending;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using quorlin::Json;
using test_support::test_root;
using test_support::write_file;

// A folder of its own for each test.
std::string fresh_folder(const std::string& name) {
  // The counter sits in the parent directory, so the last part of the path stays exactly the given
  // name, as in folders-0/Photos; entries and progress texts begin with that name.
  static int counter = 0;
  const std::string folder = test_root() + "/folders-" + std::to_string(counter++) + "/" + name;
  QDir().mkpath(QString::fromStdString(folder));
  return folder;
}

void fill(const std::string& folder, int count) {
  for (int i = 0; i < count; ++i) write_file(folder + "/f" + std::to_string(i));
}

class FolderSenderTest : public peer_test::PeerTest {
 protected:
  // Walks folder for the peer and keeps every posted request.
  std::vector<Json> walk(const std::string& folder) {
    std::vector<Json> posts;
    // The callback writes to a local vector that is returned right afterwards, so every post must
    // have been made by the time walk_and_post returns.
    sending::walk_and_post(folder, kPeer, "the-id",
                           [&](const std::string& body) { posts.push_back(json::parse(body)); });
    return posts;
  }

  // {0} means one post with an empty list, while no post at all would give an empty vector.
  static std::vector<std::size_t> batch_sizes(const std::vector<Json>& posts) {
    std::vector<std::size_t> sizes;
    for (const Json& post : posts) sizes.push_back(json::array_items(json::member(post, "files")).size());
    return sizes;
  }
};

TEST_F(FolderSenderTest, FilesArePostedInBatchesOfAThousandUnderOneId) {
  const struct {
    int files;
    std::vector<std::size_t> batches;
  } cases[] = {{2500, {1000, 1000, 500}}, {2000, {1000, 1000, 0}}, {3, {3}}, {0, {0}}};
  // A batch goes out at 1000 files and the remainder always follows, even when empty: 2500 files
  // give 1000, 1000 and 500, while 2000 give 1000, 1000 and 0. The last post is thus always
  // shorter than a full batch.
  for (const auto& c : cases) {
    const std::string folder = fresh_folder("Many");
    fill(folder, c.files);
    const std::vector<Json> posts = walk(folder);
    EXPECT_EQ(batch_sizes(posts), c.batches) << c.files;
    std::vector<std::string> names;
    for (const Json& post : posts) {
      EXPECT_EQ(json::get_string(post, "id"), "the-id");
      EXPECT_EQ(json::get_string(post, "receiver"), kPeer);
      EXPECT_EQ(json::get_string(post, "sender"), quorlin::settings::get_deviceid());
      for (const Json& file : json::array_items(json::member(post, "files")))
        names.push_back(json::get_string(file, "filename"));
    }
    // std::unique finds only neighbouring duplicates, so the names are sorted first; the size
    // check below then shows that none is missing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "each file once";
    EXPECT_EQ(names.size(), static_cast<std::size_t>(c.files));
  }
}

TEST_F(FolderSenderTest, EntriesNameTheFolderAndThePathBelowItAndSkipHiddenAndLinkedFolders) {
  const std::string folder = fresh_folder("Photos");
  const std::string outside = fresh_folder("Outside");
  write_file(folder + "/a.jpg", "12345");
  write_file(folder + "/2016/june/b.jpg", "");
  // An accented letter in UTF-8 and double quotes must survive being written to JSON and parsed
  // again.
  write_file(folder + "/caf\xc3\xa9 \"x\".txt");
  write_file(folder + "/.hidden");
  write_file(folder + "/.secret/c.jpg");
  write_file(outside + "/d.jpg");
  // The linked folder is not entered, so d.jpg never appears under it, whereas the linked file is
  // listed under the link's name with its target's size.
  QFile::link(QString::fromStdString(outside), QString::fromStdString(folder + "/linked-folder"));
  QFile::link(QString::fromStdString(outside + "/d.jpg"), QString::fromStdString(folder + "/linked-file.jpg"));

  const std::vector<Json> posts = walk(folder);
  ASSERT_EQ(posts.size(), 1u);
  std::vector<Json> files = json::array_items(json::member(posts[0], "files"));
  // The order of the walk is not part of the contract, so both sides are compared sorted by
  // filename.
  std::sort(files.begin(), files.end(), [](const Json& a, const Json& b) {
    return json::get_string(a, "filename") < json::get_string(b, "filename");
  });
  const auto entry = [&](const std::string& below, const std::string& size) {
    // For "a.jpg" the filename is "Photos/a.jpg" and fileurl is the full path on disk; the size is
    // a string, as is the directory mark.
    return Json{
        {"filename", "Photos/" + below}, {"filesize", size}, {"fileurl", folder + "/" + below}, {"isDirectory", "0"}};
  };
  EXPECT_EQ(files, (std::vector<Json>{entry("2016/june/b.jpg", "0"), entry("a.jpg", "5"),
                                      entry("caf\xc3\xa9 \"x\".txt", "1"), entry("linked-file.jpg", "1")}));
}

TEST_F(FolderSenderTest, EmptyOrMissingFolderPostsOneEmptyBatchAndNoProgress) {
  const std::string empty = fresh_folder("Empty");
  // Subfolders without files add no entries, so this tree counts as empty.
  QDir().mkpath(QString::fromStdString(empty + "/sub/deeper"));
  for (const std::string& folder : {empty, test_root() + "/no such folder"}) {
    quorlin::platform::clear_recorded_native_events();
    EXPECT_EQ(batch_sizes(walk(folder)), std::vector<std::size_t>{0}) << folder;
    EXPECT_TRUE(quorlin::platform::recorded_native_events().empty()) << folder;
  }
}

TEST_F(FolderSenderTest, FirstFileIsReportedAtOnceWithTheEntriesWalkedSoFar) {
  const std::string folder = fresh_folder("One");
  write_file(folder + "/only.txt");
  walk(folder);
  const std::vector<std::string> events = quorlin::platform::recorded_native_events();
  ASSERT_EQ(events.size(), 1u);
  const Json event = json::parse(events[0]);
  EXPECT_EQ(json::get_string(event, "action"), "feedback_for_peer");
  EXPECT_EQ(json::get_string(event, "peer_id"), kPeer);
  // The count takes in the folder's "." and ".." entries walked before the file.
  EXPECT_THAT(json::get_string(event, "feedback"), testing::MatchesRegex("One; Files: [123]"));
}

TEST_F(FolderSenderTest, UploadIdJoinsSendsOfOneFolderNameToOnePeerWithinAnHour) {
  const std::uint64_t hour = 3600000;
  // 17 ms into hour number 500000. Adding hour - 18 reaches the last millisecond of that same
  // hour, and adding a full hour lands in the next, so ids change at the hour boundary and not an
  // hour after the first send. The parent path and a trailing slash make no difference.
  const std::uint64_t now = 500000 * hour + 17;
  const std::string id = sending::upload_id("/home/u/Photos", kPeer, now);
  EXPECT_EQ(id, quorlin::string_utils::hash("Photos;7500000" + kPeer));
  EXPECT_EQ(sending::upload_id("/elsewhere/Photos/", kPeer, now + hour - 18), id);
  EXPECT_NE(sending::upload_id("/home/u/Photos", kPeer, now + hour), id);
  EXPECT_NE(sending::upload_id("/home/u/Photos", kOtherPeer, now), id);
  EXPECT_NE(sending::upload_id("/home/u/Pictures", kPeer, now), id);
}

TEST_F(FolderSenderTest, NoBatchIsPostedOnceTheProcessIsQuitting) {
  // Quitting cannot be undone, so it happens in a child process.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The threadsafe style runs this test again from its start in the child, so the folder is made
  // and filled there too.
  const std::string folder = fresh_folder("Big");
  fill(folder, 2500);
  const auto walk_until_quit = [&] {
    int posts = 0;
    // Quitting during the first post must hold back the second full batch and also the closing one
    // of 500.
    sending::walk_and_post(folder, kPeer, "id", [&](const std::string&) {
      ++posts;
      quorlin::quit();
    });
    // The number of posts becomes the exit code: 1 when the walk stops, 3 if it carried on.
    std::exit(posts);
  };
  EXPECT_EXIT(walk_until_quit(), testing::ExitedWithCode(1), "");
}

}  // namespace
