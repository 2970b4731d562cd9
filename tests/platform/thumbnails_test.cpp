/*
 * Tests create_thumbnail by writing sources into a folder per test, asking for a thumbnail and
 * reading back what stands at the returned path. Expected paths are built from the cache folder,
 * the source's length in bytes and its file name. The cache folder is not per test, so two sources
 * of equal name and length would share an entry even from different tests. Two tests end by
 * looking for .part files left in the cache.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

namespace platform = quorlin::platform;

std::string cache_folder() { return platform::temp_folder() + "zelk_thumbnails/"; }

// A file that cannot be opened reads as an empty string, just like an empty file, so callers that
// compare contents must make sure there are some.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Names in the cache folder that are not finished thumbnails.
std::vector<std::string> unfinished_cache_files() {
  std::vector<std::string> names;
  // A cache folder that does not exist yet counts as one without leftovers.
  if (DIR* dir = opendir(cache_folder().c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.find(".part") != std::string::npos) names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// A picture whose left half is white and right half red.
QImage picture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < height; ++y)
    for (int x = width / 2; x < width; ++x) image.setPixel(x, y, qRgb(220, 0, 0));
  return image;
}

class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, which keeps sources of different tests apart. The trailing
    // slash lets tests append a file name directly.
    folder = std::string(getenv("QUORLIN_TEST_ROOT")) + "/" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    mkdir(folder.c_str(), 0700);
  }
  std::string folder;
};

TEST_F(ThumbnailTest, APictureIsScaledToFourHundredPixelsWideInItsOwnFormat) {
  struct Case { const char* name; int width, height; const char* format; };
  for (const Case& c : std::vector<Case>{{"a.jpg", 1200, 600, "jpeg"}, {"small.png", 100, 50, "png"},
                                         {"Upper.JPG", 800, 1600, "jpeg"}}) {
    const std::string source = folder + c.name;
    ASSERT_TRUE(picture(c.width, c.height).save(QString::fromStdString(source), c.format));
    // The number is the length of the encoded file, not a pixel count, so it is read from disk
    // after saving.
    const std::string expected = cache_folder() + std::to_string(read_bytes(source).size()) + "_" + c.name;

    EXPECT_EQ(platform::create_thumbnail(source), expected) << c.name;
    QImageReader reader(QString::fromStdString(expected));
    EXPECT_EQ(reader.format().toStdString(), c.format) << c.name;
    const QImage thumbnail = reader.read();
    // The height follows the source's proportions: 1200 x 600 gives 400 x 200, 800 x 1600 gives
    // 400 x 800, and the small 100 x 50 is enlarged to 400 x 200.
    EXPECT_EQ(thumbnail.size(), QSize(400, 400 * c.height / c.width)) << c.name;
    // Column 390 of 400 lies well inside the red half. The limits are loose because scaling and
    // JPEG coding shift the stored 220 and 0 a little.
    EXPECT_GT(qRed(thumbnail.pixel(390, 5)), 150) << c.name;
    EXPECT_LT(qGreen(thumbnail.pixel(390, 5)), 100) << c.name;
  }
  EXPECT_EQ(unfinished_cache_files(), std::vector<std::string>{});
}

TEST_F(ThumbnailTest, TheCacheIsKeyedByTheSizeAndNameOfTheSource) {
  const std::string source = folder + "photo.png";
  ASSERT_TRUE(picture(600, 300).save(QString::fromStdString(source), "png"));
  const std::string original = read_bytes(source);
  const std::string first = platform::create_thumbnail(source);
  const std::string thumbnail = read_bytes(first);
  // A missing file would read as empty too, and the comparisons below could then hold with no
  // thumbnail at all.
  ASSERT_FALSE(thumbnail.empty());

  // Other bytes of the same length under the same name: the cached copy is used, nothing is decoded.
  write_bytes(source, std::string(original.size(), 'x'));
  EXPECT_EQ(platform::create_thumbnail(source), first);
  EXPECT_EQ(read_bytes(first), thumbnail);

  // One byte more makes a new cache file; the old one stays.
  write_bytes(source, original + "\n");
  // The added newline lies behind the end of the PNG data, so the picture still decodes while its
  // length, and with it the cache name, changes.
  const std::string grown = platform::create_thumbnail(source);
  EXPECT_EQ(grown, cache_folder() + std::to_string(original.size() + 1) + "_photo.png");
  EXPECT_EQ(QImage(QString::fromStdString(grown)).size(), QSize(400, 200));
  EXPECT_EQ(read_bytes(first), thumbnail);
}

TEST_F(ThumbnailTest, WhatCannotBeMadeGivesTheCachePathWithNothingThere) {
  const std::string missing = folder + "missing.png";
  // A missing source gives back its own path, whereas the failures below give a path in the cache.
  EXPECT_EQ(platform::create_thumbnail(missing), missing);
  EXPECT_FALSE(exists(missing));

  struct Case { const char* name; bool real_picture; };
  // The first two names promise a picture that the bytes do not hold; the last two hold real PNG
  // data under names without a known picture extension.
  for (const Case& c : std::vector<Case>{{"b.png", false}, {"empty.jpg", false}, {"real.xyz", true},
                                         {"no_extension", true}}) {
    const std::string source = folder + c.name;
    if (c.real_picture) {
      ASSERT_TRUE(picture(40, 20).save(QString::fromStdString(source), "png"));
    } else {
      write_bytes(source, std::string(c.name) == "empty.jpg" ? "" : "plain text, not a picture");
    }
    const std::string expected = cache_folder() + std::to_string(read_bytes(source).size()) + "_" + c.name;
    EXPECT_EQ(platform::create_thumbnail(source), expected) << c.name;
    EXPECT_FALSE(exists(expected)) << c.name;
    // The first failure must not leave anything that changes the second answer.
    EXPECT_EQ(platform::create_thumbnail(source), expected) << "asked again: " << c.name;
  }
  EXPECT_EQ(unfinished_cache_files(), std::vector<std::string>{});
}

// The JPEG with an Exif block right after its start marker whose orientation
// (tag 0x0112) is 6: shown turned by 90 degrees clockwise.
std::string with_orientation_six(const std::string& jpeg) {
  // The block's length field counts itself but not the two marker bytes: 2 + 6 + 8 + 2 + 12 + 4 =
  // 34. A further entry would change both this length and the entry count.
  static const unsigned char exif[] = {
      0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,                  // APP1, length 34
      'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,                      // big-endian TIFF header
      0x00, 0x01,                                                        // one entry
      0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0, 0,  // orientation, SHORT, 1, value 6
      0x00, 0x00, 0x00, 0x00};                                           // no further directory
  // The start marker is two bytes long, so the block goes in at offset 2. The size is passed along
  // because the array holds zero bytes, at which a C string would end.
  return jpeg.substr(0, 2) + std::string(reinterpret_cast<const char*>(exif), sizeof exif) + jpeg.substr(2);
}

TEST_F(ThumbnailTest, AnOrientationRecordedInThePictureIsApplied) {
  // Stored 600 x 300 with the tag "turn by 90 degrees": upright it is 300 x 600.
  const std::string source = folder + "turned.jpg";
  ASSERT_TRUE(picture(600, 300).save(QString::fromStdString(source), "jpeg"));
  write_bytes(source, with_orientation_six(read_bytes(source)));
  // Makes sure that Qt sees the tag in the assembled file, so that a failure below points to
  // create_thumbnail and not to the block.
  ASSERT_EQ(QImageReader(QString::fromStdString(source)).transformation(), QImageIOHandler::TransformationRotate90);

  const QImage thumbnail(QString::fromStdString(platform::create_thumbnail(source)));
  // Turned first and scaled afterwards: 300 x 600 at width 400 is 800 high. The stored 600 x 300
  // would give a height of 200.
  EXPECT_EQ(thumbnail.size(), QSize(400, 800));
  // Turned clockwise, the red right half becomes the lower half.
  EXPECT_GT(qRed(thumbnail.pixel(200, 700)), 150);
  // White is high in green and the red has none, so green tells the halves apart where the red
  // value could not.
  EXPECT_GT(qGreen(thumbnail.pixel(200, 100)), 150);
}

}  // namespace
