#include "store/downloads_path.h"

#include <gtest/gtest.h>

#include <QStandardPaths>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "store/settings.h"
#include "store/store_fixture.h"

namespace {

namespace platform = quorlin::platform;
using store_test::StoreTest;

std::string location(QStandardPaths::StandardLocation which) {
  return QStandardPaths::writableLocation(which).toStdString();
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Everything that stands below the test's root, folders included, but for the
// store's data folders, where reading the settings may open the store.
std::set<std::string> everything() {
  std::set<std::string> found;
  const std::string data = std::getenv("XDG_DATA_HOME");
  for (auto it = std::filesystem::recursive_directory_iterator(std::getenv("QUORLIN_TEST_ROOT"));
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().rfind("data-", 0) == 0 || it->path() == data) {
      it.disable_recursion_pending();
      continue;
    }
    found.insert(it->path().string());
  }
  return found;
}

// True when path lies strictly inside folder and has no "", "." or ".." component below it.
bool stays_inside(const std::string& path, const std::string& folder) {
  if (path.compare(0, folder.size() + 1, folder + "/") != 0) return false;
  for (const auto& part : quorlin::string_utils::split(path.substr(folder.size() + 1), "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

struct Case {
  std::string offered;
  std::string folder;  // "D" Documents, "P" Pictures, "M" Music, "V" Movies
  std::string local;   // the name below the folder; "" for no path at all
};

const std::vector<Case> kCases = {
    {"photo.JPG", "P", "photo.JPG"},
    {"photo.jpg", "P", "photo.jpg"},
    {"song.MP3", "M", "song.MP3"},
    {"clip.mov", "V", "clip.mov"},
    {"notes.txt", "D", "notes.txt"},
    {"report.pdf", "D", "report.pdf"},
    {"no extension", "D", "no extension"},
    {"Photos/2016/a.jpg", "D", "Photos/2016/a.jpg"},
    {"a\\b.jpg", "D", "a\\b.jpg"},
    {"../../x.jpg", "D", "x.jpg"},
    {"/etc/hosts", "D", "etc/hosts"},
    {"/tmp/a.jpg", "D", "tmp/a.jpg"},
    {"a/./b/../c", "D", "a/b/c"},
    {"a//b/", "D", "a/b"},
    {"..\\..\\evil.png", "D", "..\\..\\evil.png"},
    {"...", "D", "..."},
    {"..", "D", ""},
    {"/", "D", ""},
    {"./../.", "D", ""},
    {"", "D", ""},
};

void check_all(const std::function<std::string(const Case&)>& folder_for) {
  for (const Case& c : kCases) {
    const std::string folder = folder_for(c);
    const std::set<std::string> before = everything();
    const std::string path = platform::downloads_path_for_file(c.offered);
    // Working out a path makes nothing, not even the folders it names.
    EXPECT_EQ(everything(), before) << c.offered;
    if (c.local.empty()) {
      EXPECT_EQ(path, "") << c.offered;
      continue;
    }
    EXPECT_EQ(path, folder + "/" + c.local) << c.offered;
    EXPECT_TRUE(stays_inside(path, folder)) << c.offered;
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    if (!is_folder(path)) std::ofstream(path) << "an earlier file";
    EXPECT_EQ(platform::downloads_path_for_file(c.offered), path) << "asked twice: " << c.offered;
  }
}

TEST_F(StoreTest, OfferedNamesLandInTheFolderOfTheirKindAndNeverOutsideIt) {
  const std::string documents = location(QStandardPaths::DocumentsLocation);
  ASSERT_EQ(documents, std::string(getenv("HOME")) + "/Documents");
  check_all([&](const Case& c) {
    if (c.folder == "P") return location(QStandardPaths::PicturesLocation);
    if (c.folder == "M") return location(QStandardPaths::MusicLocation);
    if (c.folder == "V") return location(QStandardPaths::MoviesLocation);
    return documents;
  });
}

TEST_F(StoreTest, AConfiguredDownloadsFolderTakesEveryName) {
  const std::string chosen = std::string(getenv("QUORLIN_TEST_ROOT")) + "/Received";
  for (const std::string& configured : {chosen, chosen + "/", chosen + "/sub/.."}) {
    quorlin::settings::set_downloads_folder(configured);
    check_all([&](const Case&) { return chosen; });
  }
  quorlin::settings::set_downloads_folder("");
  EXPECT_EQ(platform::downloads_path_for_file("x.png"), location(QStandardPaths::PicturesLocation) + "/x.png");
}

// The standard folders are looked up once, but a new home (or a new place for the
// user's folder settings) is followed.
TEST_F(StoreTest, TheStandardFoldersFollowANewHome) {
  const std::string old_home = getenv("HOME"), old_config = getenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::downloads_path_for_file("notes.txt"), old_home + "/Documents/notes.txt");
  const std::string root = std::string(getenv("QUORLIN_TEST_ROOT"));
  // Folders of this run's own, also when the test is repeated in one process.
  std::string home = root + "/another-home-XXXXXX";
  ASSERT_NE(mkdtemp(home.data()), nullptr);
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(platform::downloads_path_for_file("notes.txt"), home + "/Documents/notes.txt");
  // The user's folder settings name other folders.
  std::string config = root + "/another-config-XXXXXX";
  ASSERT_NE(mkdtemp(config.data()), nullptr);
  std::ofstream(config + "/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"
                                            << "XDG_PICTURES_DIR=\"$HOME/Photos\"\n";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(platform::downloads_path_for_file("notes.txt"), home + "/Papers/notes.txt");
  EXPECT_EQ(platform::downloads_path_for_file("x.png"), home + "/Photos/x.png");
  setenv("HOME", old_home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
  EXPECT_EQ(platform::downloads_path_for_file("notes.txt"), old_home + "/Documents/notes.txt");
}

TEST(ValidFilename, ColonsAndParentStepsAreRemoved) {
  EXPECT_EQ(platform::transform_to_valid_filename("a:b../c"), "abc");
  EXPECT_EQ(platform::transform_to_valid_filename("..././x"), "x");
  EXPECT_EQ(platform::transform_to_valid_filename("plain.txt"), "plain.txt");
}

}  // namespace
