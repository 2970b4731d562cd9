/*
 * Checks the type derived from a file name's extension. One constant table supplies both the names
 * that eight threads look up at once and the answers expected of them. The threads only collect;
 * comparing waits until all have been joined.
 */
#include "foundation/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using quorlin::string_utils::mime_type;

struct Case {
  const char* name;
  const char* type;
};

// What follows the last dot decides, in either case: "holiday.final.PNG" is a PNG, while
// "archive.tar.gz" is judged by "gz" and stays unknown. A name without a dot is looked up whole,
// so "png" has a type. In "album.2019/readme" the last dot belongs to the folder, and a trailing
// space spoils the match.
const Case cases[] = {
    {"test.jpg", "image/jpeg"},
    {"test.png", "image/png"},
    {"test.JPEG", "image/jpeg"},
    {"movie.MP4", "video/mp4"},
    {"movie.mkv", "video/x-matroska"},
    {"movie.avi", "video/x-msvideo"},
    {"movie.flv", "video/x-flv"},
    {"movie.m4v", "video/x-m4v"},
    {"movie.ogv", "video/ogg"},
    {"movie.ttt", "unknown/unknown"},
    {"a.Jpg", "image/jpeg"},
    {"LOUD.jpg", "image/jpeg"},
    {"archive.tar.gz", "unknown/unknown"},
    {"holiday.final.PNG", "image/png"},
    {"png", "image/png"},
    {"PNG", "image/png"},
    {"README", "unknown/unknown"},
    {".mp4", "video/mp4"},
    {"name.", "unknown/unknown"},
    {"", "unknown/unknown"},
    {"album.2019/readme", "unknown/unknown"},
    {"album.2019/cover.gif", "image/gif"},
    {"song.mp3 ", "unknown/unknown"},
    {"photo.tif", "unknown/unknown"},
    {"sound.ogg", "unknown/unknown"},
    {"sound.oga", "audio/ogg"},
    {"clip.wav", "audio/x-wav"},
    {"clip.wma", "audio/x-ms-wma"},
    {"clip.3gp", "video/3gpp"},
    {"clip.mov", "video/mov"},
    {"icon.ico", "image/x-icon"},
    {"doc.pdf", "unknown/unknown"},
    {"notes.txt", "unknown/unknown"},
    {"report.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"old.ppt", "application/vnd.ms-powerpoint"},
    {"x.p\xc3\xb1g", "unknown/unknown"},
};

// The first calls of all come from several threads at once.
TEST(MimeType, FromTheExtensionAloneOnAnyThread) {
  // Sized before the threads start and not resized later, so the reference each thread holds to
  // its own list stays valid.
  std::vector<std::vector<std::string>> answers(8);
  std::vector<std::thread> threads;
  for (auto& mine : answers)
    threads.emplace_back([&mine] {
      for (const Case& c : cases) mine.push_back(mime_type(c.name));
    });
  for (auto& t : threads) t.join();
  for (const auto& mine : answers) {
    // Stops the test on a short list, since the loop below uses the same index for the table.
    ASSERT_EQ(mine.size(), std::size(cases));
    for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i], cases[i].type) << '"' << cases[i].name << '"';
  }
}

}  // namespace
