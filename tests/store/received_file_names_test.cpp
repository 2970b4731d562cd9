#include "store/received_file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/downloads_folder_fixture.h"

namespace {

using namespace std::string_literals;

TEST(ReceivedFileNames, RefusesNamesThatCouldLeaveTheFolder) {
  const std::vector<std::string> refused = {
      "",        "/etc/x",     "/",          "..",          "../x",        "a/../../x", "a/..",
      "a/../b",  "x/..",       "a\0b"s,      "a\nb",        "tab\there",   "del\x7f",   "\x1b[31m",
  };
  for (const auto& name : refused) {
    EXPECT_FALSE(quorlin::is_acceptable_received_name(name)) << name;
  }
  const std::vector<std::string> accepted = {
      "photo.jpg", "Holiday/img.png", "ünïcødé ✓.txt", "a/./b.txt", "..a", "a..b", "a\\b.jpg", "...", "sub/",
  };
  for (const auto& name : accepted) {
    EXPECT_TRUE(quorlin::is_acceptable_received_name(name)) << name;
  }
}

TEST(ReceivedFileNames, LexicalNormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/../c", "/a/c"}, {"/a/./b//c/", "/a/b/c"}, {"/../a", "/a"}, {"a/../../b", "../b"},
      {"", "."},             {"./", "."},              {"/", "/"},      {"a/b/..", "a"},
  };
  for (const auto& [path, normal] : cases) {
    EXPECT_EQ(quorlin::lexically_normal(path), normal) << path;
  }
}

using ReceivedFilePath = store_test::DownloadsFolderTest;

TEST_F(ReceivedFilePath, AcceptedNamesStayBelowTheFolderAndRefusedOnesGiveNoPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.jpg", "photo.jpg"},
      {"Holiday/2016/img.png", "Holiday/2016/img.png"},
      {"a/./b.txt", "a/b.txt"},
      {"ünïcødé ✓.txt", "ünïcødé ✓.txt"},
      {".", ""},
      {"./", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"/etc/passwd", ""},
      {"", ""},
      {"evil\0name"s, ""},
  };
  for (const auto& [name, below] : cases) {
    const std::string path = quorlin::received_file_path(name);
    EXPECT_EQ(path, below.empty() ? "" : folder + "/" + below) << name;
  }
}

}  // namespace
