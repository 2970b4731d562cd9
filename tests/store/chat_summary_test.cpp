/*
 * Pins the JSON record the store builds for one chat, by comparing its dumped text or single
 * fields with values written out here. Tests put chats, uploads and downloads into the store,
 * replace the stored dates by SQL where exact text matters, and read the chat back. The record
 * joins the chat's row with a list of its files and a set of totals under info. Rows have to exist
 * before their dates are replaced, and a transfer's chat shares its id with the upload or
 * download.
 */
#include "store/chat_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "store/chats.h"
#include "store/downloads.h"
#include "store/file_details.h"
#include "store/settings.h"
#include "store/store_fixture.h"
#include "store/transfer_files.h"
#include "store/uploads.h"

namespace {

using quorlin::Json;
namespace database = quorlin::database;
namespace json = quorlin::json;
using store_test::exec_sql;
using store_test::StoreTest;

// The arguments are id, file name, size and path. The size is passed as text, which lets a test
// hand in one that is no number, such as 12x.
const auto file = store_test::transfer_file;

// Comparing the whole text catches an added, renamed or dropped key as well as a wrong value. The
// expected texts list the keys in alphabetical order.
std::string info(const std::string& id) { return json::dump(database::chat_info(id)); }

class ChatSummaryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    self = quorlin::settings::get_deviceid();
    folder = quorlin::platform::data_folder();
  }
  // Fixed times make the records' texts exact.
  static void fix_times() {
    // These are updates, so they reach just the rows already stored, and a test calls this after
    // its last create. A file's date becomes 3000 plus the number after the first character of its
    // id, so f3 gets 3003.
    exec_sql("update chats set date_created = 1000, date_updated = 2000");
    exec_sql("update files_to_send set date_created = 3000 + cast(substr(id, 2) as integer)");
    exec_sql("update files_to_receive set date_created = 3000 + cast(substr(id, 2) as integer)");
  }
  std::string self, folder;
};

TEST_F(ChatSummaryTest, ATextChatKeepsItsDataAsStoredAndHasNoTransfer) {
  // The data is JSON with a files key of its own. It has to come back as one escaped string and
  // leave the record's own files list empty.
  database::create_chat("", "t1", self, "P", "text", "{\"files\": [1], \"a\": \"b\"}");
  database::mark_chat_as_sent("t1");
  // With a capital letter the type is not taken for an upload, so this chat's info is expected to
  // be null.
  database::create_chat("", "U1", self, "P", "Upload", "U1");
  fix_times();
  EXPECT_EQ(info("t1"), "{\"account\": \"\", \"data\": \"{\\\"files\\\": [1], \\\"a\\\": \\\"b\\\"}\", "
                        "\"date_created\": \"1000\", \"date_updated\": \"2000\", \"files\": [], \"id\": \"t1\", "
                        "\"info\": null, \"receiver\": \"P\", \"sender\": \"" + self + "\", \"sent\": \"1\", "
                        "\"type\": \"text\"}");
  EXPECT_EQ(database::chat_info("U1")["info"], Json());
  // An unknown id is no error. The record keeps its full shape, with the id that was asked for,
  // empty strings, an empty files list and a null info.
  EXPECT_EQ(info("missing"), "{\"account\": \"\", \"data\": \"\", \"date_created\": \"\", \"date_updated\": \"\", "
                             "\"files\": [], \"id\": \"missing\", \"info\": null, \"receiver\": \"\", "
                             "\"sender\": \"\", \"sent\": \"\", \"type\": \"\"}");
}

TEST_F(ChatSummaryTest, AnUploadListsItsFilesWithThumbnailLinksForPicturesThatHaveASize) {
  database::create_chat("", "up", self, "P", "upload", "up");
  // One file for each thumbnail case: f3 is a picture with a size, f1 has size 0, f2 has an
  // extension that does not count, and f4 has a size that is no number. They are stored out of
  // order, so the listing from f1 to f4 cannot come from the order of storing.
  database::create_upload("", "up", self, "P",
                          {file("f3", "holiday.JPG", "2048", "/pics/holiday.JPG"), file("f1", "empty.png", "0", "/e.png"),
                           file("f2", "anim.gif", "512", "/a.gif"), file("f4", "odd.jpeg", "12x", "/odd.jpeg")});
  database::update_bytes_transferred_file_to_send("f3", 1000);
  fix_times();
  // In the totals, size_of_files is 2048 + 0 + 512 + 12 = 2572: the leading digits of 12x count
  // towards the sum although that size earns no thumbnail. The smallest name is taken in text
  // order, so it is anim.gif and not empty.png, the first file listed.
  EXPECT_EQ(info("up"),
            "{\"account\": \"\", \"data\": \"up\", \"date_created\": \"1000\", \"date_updated\": \"2000\", \"files\": ["
            "{\"bytes_transferred\": \"0\", \"date_created\": \"3001\", \"filename\": \"empty.png\", \"filepath\": "
            "\"/e.png\", \"filesize\": \"0\", \"has_thumbnail\": false, \"id\": \"f1\", \"sent\": \"\", \"state\": \"\", \"thumbnail\": "
            "\"\", \"type\": \"upload\"}, "
            "{\"bytes_transferred\": \"0\", \"date_created\": \"3002\", \"filename\": \"anim.gif\", \"filepath\": "
            "\"/a.gif\", \"filesize\": \"512\", \"has_thumbnail\": false, \"id\": \"f2\", \"sent\": \"\", \"state\": \"\", "
            "\"thumbnail\": \"\", \"type\": \"upload\"}, "
            "{\"bytes_transferred\": \"1000\", \"date_created\": \"3003\", \"filename\": \"holiday.JPG\", \"filepath\": "
            "\"/pics/holiday.JPG\", \"filesize\": \"2048\", \"has_thumbnail\": true, \"id\": \"f3\", \"sent\": \"\", \"state\": \"\", "
            "\"thumbnail\": \"http://127.0.0.1:45002/thumbnail/v1/upload/f3\", \"type\": \"upload\"}, "
            "{\"bytes_transferred\": \"0\", \"date_created\": \"3004\", \"filename\": \"odd.jpeg\", \"filepath\": "
            "\"/odd.jpeg\", \"filesize\": \"12x\", \"has_thumbnail\": false, \"id\": \"f4\", \"sent\": \"\", \"state\": \"\", "
            "\"thumbnail\": \"\", \"type\": \"upload\"}], "
            "\"id\": \"up\", \"info\": {\"bytes_transferred\": \"1000\", \"maxfilename\": \"odd.jpeg\", \"minfilename\": "
            "\"anim.gif\", \"number_of_files\": \"4\", \"size_of_files\": \"2572\", \"stopped_files\": \"0\", \"type\": \"upload\"}, "
            "\"receiver\": \"P\", \"sender\": \"" + self + "\", \"sent\": \"\", \"type\": \"upload\"}");
}

TEST_F(ChatSummaryTest, ADownloadedPictureShowsThePlaceholderUntilItsFileArrives) {
  // The path lies in the test's data folder because a download's thumbnail depends on what is on
  // disk there.
  const std::string picture = folder + "beach.png";
  database::create_chat("", "dl", "P", self, "download", "dl");
  database::create_download("", "dl", "P", self,
                            {file("f1", "beach.png", "4", picture), file("f2", "notes.txt", "9", folder + "notes.txt")});
  fix_times();
  // The picture has has_thumbnail set before it arrives, with the placeholder as its link, while
  // the text file has neither. Both files are queued from their creation, and as none is in error,
  // failed_files is 0 although no byte has come. The size is 4 + 9 = 13.
  const std::string before =
      "{\"account\": \"\", \"data\": \"dl\", \"date_created\": \"1000\", \"date_updated\": \"2000\", \"files\": ["
      "{\"bytes_transferred\": \"0\", \"date_created\": \"3001\", \"filename\": \"beach.png\", \"filepath\": \"" +
      picture + "\", \"filesize\": \"4\", \"has_thumbnail\": true, \"id\": \"f1\", \"sent\": \"\", "
      "\"state\": \"queued\", \"thumbnail\": \"images/missing_image.png\", \"type\": \"download\"}, "
      "{\"bytes_transferred\": \"0\", \"date_created\": \"3002\", \"filename\": \"notes.txt\", \"filepath\": \"" +
      folder + "notes.txt\", \"filesize\": \"9\", \"has_thumbnail\": false, \"id\": \"f2\", \"sent\": \"\", "
      "\"state\": \"queued\", \"thumbnail\": \"\", \"type\": \"download\"}], "
      "\"id\": \"dl\", \"info\": {\"bytes_transferred\": \"0\", \"failed_files\": \"0\", \"maxfilename\": \"notes.txt\", \"minfilename\": "
      "\"beach.png\", \"number_of_files\": \"2\", \"queued_files\": \"2\", \"size_of_files\": \"13\", \"stopped_files\": \"0\", "
      "\"type\": \"download\"}, "
      "\"receiver\": \"" + self + "\", \"sender\": \"P\", \"sent\": \"\", \"type\": \"download\"}";
  EXPECT_EQ(info("dl"), before);

  std::ofstream(picture) << "";  // an empty file has not arrived yet
  EXPECT_EQ(info("dl"), before);
  // The temporary stream closes at the end of the statement, so the four bytes, as many as the
  // recorded size, are on disk before the record is read.
  std::ofstream(picture) << "1234";
  std::string after = before;
  // 24 is the length of the placeholder's path. Nothing else in the record may change:
  // bytes_transferred stays 0, so the link follows from the file on disk and not from the count of
  // bytes.
  after.replace(after.find("images/missing_image.png"), 24, "http://127.0.0.1:45002/thumbnail/v1/download/f1");
  EXPECT_EQ(info("dl"), after);
}

// What the page shows of a download after a reload comes from here: a file that
// failed must read as failed, not as under way, and the count of files not
// received is every file that did not arrive whole, begun or not.
TEST_F(ChatSummaryTest, AFailedDownloadCountsEveryFileThatDidNotArriveWhole) {
  database::create_chat("", "dl", "P", self, "download", "dl");
  // The missing flag is worked out by hand: a file is missing when its status is error, whatever
  // its bytes, or when fewer than its 10 bytes arrived. So f6 counts with all 10 bytes, f4 and f8
  // do not, and f7 counts with an empty status. That makes six: f2, f3, f5, f6, f7 and f9.
  struct Case { const char* id; const char* status; int bytes; bool missing; };
  const std::vector<Case> cases = {
      {"f1", "complete", 10, false}, {"f2", "error", 4, true},   {"f3", "stopped", 4, true},
      {"f4", "stopped", 10, false},  {"f5", "queued", 0, true},  {"f6", "error", 10, true},
      {"f7", "", 0, true},           {"f8", "arrived", 10, false}, {"f9", "queued", 6, true},
  };
  std::vector<Json> files;
  for (const Case& c : cases) files.push_back(file(c.id, std::string(c.id) + ".bin", "10", folder + c.id));
  database::create_download("", "dl", "P", self, files);
  int missing = 0;
  for (const Case& c : cases) {
    database::change_status_file_to_receive(c.id, "dl", c.status);
    database::update_bytes_transferred_file_to_receive(c.id, static_cast<uint64_t>(c.bytes));
    missing += c.missing ? 1 : 0;
  }
  const Json record = database::chat_info("dl");
  EXPECT_EQ(json::get_string(record["info"], "failed_files"), std::to_string(missing));
  // Nine files are within the ten up to which a chat lists them. A mismatch ends the test here,
  // because the loop below indexes both lists together.
  ASSERT_EQ(record["files"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(json::get_string(record["files"][i], "state"), cases[i].status) << cases[i].id;
    // One file asked for alone has to give the same record as its entry in the chat's list.
    EXPECT_EQ(json::dump(database::info_file(cases[i].id, "download")), json::dump(record["files"][i]));
  }
  // Stopped by the person with no file in error: stopped, not failed. Files the stop
  // cut count; one stopped with all its bytes (f4, f6) does not.
  for (const char* id : {"f2", "f6"}) database::change_status_file_to_receive(id, "dl", "stopped");
  // With no file in error the failed count drops to 0, even though f5, f7 and f9 still lack bytes.
  // The two stopped files are f2 and f3, each with 4 of 10 bytes.
  EXPECT_EQ(json::get_string(database::chat_info("dl")["info"], "failed_files"), "0");
  EXPECT_EQ(json::get_string(database::chat_info("dl")["info"], "stopped_files"), "2");
  // Under way again with nothing failed: files still to come are no failure, nor stopped.
  for (const char* id : {"f2", "f3", "f6"}) database::change_status_file_to_receive(id, "dl", "queued");
  EXPECT_EQ(json::get_string(database::chat_info("dl")["info"], "failed_files"), "0");
  // f4 is still marked stopped here, but it has all 10 bytes and so does not count.
  EXPECT_EQ(json::get_string(database::chat_info("dl")["info"], "stopped_files"), "0");

  // A folder of 30 that failed after 11: the failed file and the 18 never begun.
  database::create_chat("", "folder", "P", self, "download", "folder");
  std::vector<Json> folder_files;
  for (int i = 0; i < 30; ++i) {
    const std::string id = "g" + std::to_string(i);
    folder_files.push_back(file(id, id + ".bin", "10", folder + id));
  }
  database::create_download("", "folder", "P", self, folder_files);
  // g0 to g10 are complete, g11 ends in error with 3 of 10 bytes, and g12 to g29 keep the state
  // they were created with.
  for (int i = 0; i < 12; ++i) {
    const std::string id = "g" + std::to_string(i);
    database::change_status_file_to_receive(id, "folder", i < 11 ? "complete" : "error");
    database::update_bytes_transferred_file_to_receive(id, i < 11 ? 10 : 3);
  }
  EXPECT_EQ(json::get_string(database::chat_info("folder")["info"], "failed_files"), "19");

  // A file to send is stopped or not; an upload's summary counts no failures.
  database::create_chat("", "up", self, "P", "upload", "up");
  database::create_upload("", "up", self, "P", {file("u1", "u1.bin", "10", "/u1")});
  const Json upload = database::chat_info("up");
  EXPECT_EQ(json::get_string(upload["files"][0], "state"), "");
  EXPECT_FALSE(upload["info"].contains("failed_files"));
}

TEST_F(ChatSummaryTest, FilesAreListedOnlyForTransfersOfAtMostTenFiles) {
  // The counts stand for no files, the largest transfer that is listed and the smallest that is
  // not.
  for (int count : {0, 10, 11}) {
    const std::string id = "up" + std::to_string(count);
    database::create_chat("", id, self, "P", "upload", id);
    std::vector<Json> files;
    // Storing from the highest number down keeps the order of storing from passing for the order
    // by id.
    for (int i = count; i > 0; --i) {
      const std::string n = std::to_string(i);
      // Names get a leading zero below 10, so that text order and number order agree: n01.png is
      // the smallest and n11.png the largest of 11. Ids get none, which the sort below allows for.
      files.push_back(file(id + "f" + n, "n" + std::string(i < 10 ? "0" : "") + n + ".png", "5", "/x"));
    }
    database::create_upload("", id, self, "P", files);
    exec_sql("update files_to_send set date_created = 7");  // one time for all: the id decides the order

    const Json record = database::chat_info(id);
    const std::string number = std::to_string(count);
    const std::string last = count ? "n" + std::string(count < 10 ? "0" : "") + number + ".png" : "";
    // The totals are present for each count, also for the 11 files that are not listed, where the
    // size is 5 * 11 = 55. With no files the names are empty strings and the numbers 0.
    EXPECT_EQ(json::dump(record["info"]),
              "{\"bytes_transferred\": \"0\", \"maxfilename\": \"" + last + "\", \"minfilename\": \"" +
                  std::string(count ? "n01.png" : "") + "\", \"number_of_files\": \"" + number +
                  "\", \"size_of_files\": \"" + std::to_string(5 * count) + "\", \"stopped_files\": \"0\", \"type\": \"upload\"}");
    std::vector<std::string> listed;
    for (const auto& f : record["files"]) listed.push_back(json::get_string(f, "id"));
    std::vector<std::string> expected;
    if (count <= 10) {
      for (int i = 1; i <= count; ++i) expected.push_back(id + "f" + std::to_string(i));
      // Text order puts up10f10 after up10f1 and before up10f2, so the order of the loop is not
      // yet the expected one.
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(listed, expected) << count << " files";
  }
}

TEST(ImageExtension, OnlyPngJpgAndJpegAfterTheLastDotCountInAnyCase) {
  struct Case { const char* name; bool image; };
  // What follows the last dot is compared, and a name without a dot is compared whole, so png
  // alone counts. In dir.png/file that part is png/file, which does not match.
  for (const Case& c : std::vector<Case>{{"a.png", true}, {"a.JPG", true}, {"a.JpEg", true}, {"photo.tar.png", true},
                                         {"png", true}, {"a.png.txt", false}, {"photo.", false}, {"a.gif", false},
                                         {"a.pngx", false}, {"", false}, {"dir.png/file", false}}) {
    EXPECT_EQ(database::has_image_extension(c.name), c.image) << c.name;
  }
}

}  // namespace
