/*
 * Stores uploads and downloads and checks how info_file describes one file of them, then how a
 * picture's thumbnail is turned into a data link. The records are compared as whole JSON texts, so
 * times and progress are first set to fixed values by SQL. Files are really written to disk where
 * the result depends on what stands at the path.
 */
#include "store/file_details.h"

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>
#include <string>

#include "foundation/base64.h"
#include "platform/platform.h"
#include "store/downloads.h"
#include "store/downloads_path.h"
#include "store/store_fixture.h"
#include "store/transfer_files.h"
#include "store/uploads.h"

namespace {

using quorlin::Json;
namespace database = quorlin::database;
namespace json = quorlin::json;
using store_test::exec_sql;
using store_test::StoreTest;

// A function pointer carries no default arguments, so calls through it pass all four values.
const auto file = store_test::transfer_file;

TEST_F(StoreTest, OneFileIsDescribedByItsIdWhateverTheSizeOfItsTransfer) {
  std::vector<Json> many;
  // Twelve other files come before u1 and u2, so finding these cannot depend on their being among
  // the first of the transfer.
  for (int i = 0; i < 12; ++i) many.push_back(file("m" + std::to_string(i), "m.txt", "1", "/m"));
  many.push_back(file("u1", "photo.PNG", "1024", "/pics/photo.PNG"));
  many.push_back(file("u2", "photo.png", "0", "/pics/photo.png"));
  database::create_upload("", "up", "me", "P", many);
  const std::string arrived = quorlin::platform::data_folder() + "a.jpeg";
  // Only d1 gets a file on disk; d2 and d3 point to paths that are not created. The content is no
  // real picture, which shows that info_file does not decode it to decide on a thumbnail.
  std::ofstream(arrived) << "jpeg";
  database::create_download("", "dl", "P", "me",
                            {file("d1", "a.jpeg", "4", arrived), file("d2", "b.jpeg", "4", "/nowhere/b.jpeg"),
                             file("d3", "notes.txt", "4", "/nowhere/notes.txt")});
  database::mark_files_to_send_as_sent({"u1"});
  exec_sql("update files_to_send set date_created = 11, bytes_transferred = 512 where id = 'u1'");
  exec_sql("update files_to_receive set date_created = 22");

  // An upload fills "sent" and leaves "state" empty, while the download below does the reverse.
  // The upper-case .PNG still counts as a picture.
  EXPECT_EQ(json::dump(database::info_file("u1", "upload")),
            "{\"bytes_transferred\": \"512\", \"date_created\": \"11\", \"filename\": \"photo.PNG\", \"filepath\": "
            "\"/pics/photo.PNG\", \"filesize\": \"1024\", \"has_thumbnail\": true, \"id\": \"u1\", \"sent\": \"1\", "
            "\"state\": \"\", \"thumbnail\": \"http://127.0.0.1:45002/thumbnail/v1/upload/u1\", \"type\": \"upload\"}");
  EXPECT_EQ(json::dump(database::info_file("d1", "download")),
            "{\"bytes_transferred\": \"0\", \"date_created\": \"22\", \"filename\": \"a.jpeg\", \"filepath\": \"" +
                arrived + "\", \"filesize\": \"4\", \"has_thumbnail\": true, \"id\": \"d1\", \"sent\": \"\", "
                "\"state\": \"queued\", \"thumbnail\": \"http://127.0.0.1:45002/thumbnail/v1/download/d1\", "
                "\"type\": \"download\"}");

  struct Case { const char* id; const char* kind; bool has_thumbnail; const char* thumbnail; };
  // u2 has a picture's name but a size of 0, so it gets no thumbnail; d2 is a picture whose file
  // is absent, so it keeps has_thumbnail and shows the placeholder image; d3 is not a picture.
  for (const Case& c : std::vector<Case>{{"u2", "upload", false, ""},
                                         {"d2", "download", true, "images/missing_image.png"},
                                         {"d3", "download", false, ""}}) {
    const Json record = database::info_file(c.id, c.kind);
    EXPECT_EQ(json::get_bool(record, "has_thumbnail"), c.has_thumbnail) << c.id;
    EXPECT_EQ(json::get_string(record, "thumbnail"), c.thumbnail) << c.id;
  }
  // An id is looked up only among files of the given kind: u1 is an upload, so asking for it as a
  // download finds nothing, and neither does the unknown kind "text".
  for (const auto& [id, kind] : std::vector<std::pair<const char*, const char*>>{
           {"nope", "upload"}, {"nope", "download"}, {"u1", "download"}, {"d1", "upload"}, {"u1", "text"}}) {
    EXPECT_TRUE(database::info_file(id, kind).is_null()) << id << " " << kind;
  }
}

TEST_F(StoreTest, AnIncomingFileStoredWithoutAPathIsDescribedWithItsDownloadsPath) {
  // Without a fileurl the row holds no path, so info_file has to work one out from the offered
  // name.
  database::create_download("", "dl", "P", "me", {Json{{"id", "d"}, {"filename", "sub/notes.txt"}, {"filesize", "3"}}});
  const std::string expected = quorlin::platform::downloads_path_for_file("sub/notes.txt");
  // Were this empty, the comparison below would also pass for a record with no path at all.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(json::get_string(database::info_file("d", "download"), "filepath"), expected);
}

TEST_F(StoreTest, AThumbnailBecomesADataLinkOfItsCachedBytes) {
  const std::string picture = quorlin::platform::data_folder() + "wide.png";
  QImage image(800, 200, QImage::Format_RGB32);
  image.fill(Qt::blue);
  ASSERT_TRUE(image.save(QString::fromStdString(picture)));

  const std::string link = database::filepath_to_thumbnail_data_uri(picture);
  const std::string prefix = "data:image/png;base64,";
  // Stops the test on a wrong or empty link, since substr below throws when the link is shorter
  // than the prefix.
  ASSERT_EQ(link.compare(0, prefix.size(), prefix), 0);
  const std::string bytes = quorlin::string_utils::base64_decode(link.substr(prefix.size()));
  const QImage thumbnail = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  // The 800 by 200 picture is halved to 400 by 100, keeping its ratio of 4 to 1.
  EXPECT_EQ(thumbnail.size(), QSize(400, 100));

  EXPECT_EQ(database::filepath_to_thumbnail_data_uri(picture + ".missing"), "");
  const std::string text = quorlin::platform::data_folder() + "not-a-picture.png";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // read. Despite the .png name it cannot be decoded, which gives an empty link just as an absent
  // file does.
  std::ofstream(text) << "plain text";
  EXPECT_EQ(database::filepath_to_thumbnail_data_uri(text), "");
}

}  // namespace
