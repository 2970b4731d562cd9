/*
 * Pins down how the string helpers treat empty input, repeated or overlapping matches and bytes
 * outside ASCII. The tests are mainly tables run through one helper, and a mismatch prints the
 * input so that the failing row can be found.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorlin::string_utils;
using Fields = std::vector<std::string>;

// A text with n delimiters gives n + 1 fields, so empty text gives one empty field rather than
// none. Matches are taken from the left without overlap: "a|||b" on "||" is cut at the first two
// bars, which leaves "|b". An empty delimiter cuts nothing.
TEST(Split, KeepsEmptyFieldsAndTheLastOne) {
  struct Case {
    std::string text, delimiter;
    Fields fields;
  } cases[] = {
      {"a||b", "|", {"a", "", "b"}},
      {"a|", "|", {"a", ""}},
      {"|a", "|", {"", "a"}},
      {"", "|", {""}},
      {"abc", "|", {"abc"}},
      {"id|system|alias|", "|", {"id", "system", "alias", ""}},
      {"a||b", "||", {"a", "b"}},
      {"a|||b", "||", {"a", "|b"}},
      {"download/0123/x", "/", {"download", "0123", "x"}},
      {"a|b", "", {"a|b"}},
      {"", "", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, c.delimiter), c.fields) << c.text << " on " << c.delimiter;
}

// In "..././" the first match starts at the second dot, and the rest closes up to a new "../" that
// must go too; a single pass would leave it behind.
TEST(RemoveAll, RemovesAlsoWhatACutForms) {
  struct Case {
    std::string text, part, expected;
  } cases[] = {
      {"..././", "../", ""},
      {"a/..././b", "../", "a/b"},
      {"aaa", "aa", "a"},
      {"a b  c", " ", "abc"},
      {"a b", "", "a b"},
      {"name:with:colons", ":", "namewithcolons"},
      {"", "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_all(c.text, c.part), c.expected) << c.text << " - " << c.part;
}

// Tabs and line ends stay, and they shield the spaces next to them: " a \n" loses only its first
// space.
TEST(Trim, OnlySpacesAtBothEnds) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"  a b  ", "a b"}, {"   ", ""},          {"", ""},          {"\t a ", "\t a"},
      {" a \n", "a \n"},  {"a", "a"},          {" \xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.expected) << '"' << c.text << '"';
}

TEST(StartsWith, ByteForByte) {
  EXPECT_TRUE(starts_with("/api/v1/ping", "/api/v1"));
  EXPECT_TRUE(starts_with("abc", ""));
  EXPECT_TRUE(starts_with("", ""));
  EXPECT_TRUE(starts_with("abc", "abc"));
  EXPECT_FALSE(starts_with("ab", "abc"));
  EXPECT_FALSE(starts_with("/API/v1", "/api/v1"));
  EXPECT_FALSE(starts_with("xabc", "abc"));
}

// The parent keeps its closing slash, so parent and name joined give the path back unchanged.
// Nothing is resolved: ".." and doubled slashes stay as written.
TEST(PathPieces, EitherSlashSeparates) {
  struct Case {
    std::string path, parent, name;
  } cases[] = {
      {"a\\b/c.txt", "a\\b/", "c.txt"},
      {"a/b\\c.txt", "a/b\\", "c.txt"},
      {"c.txt", "", "c.txt"},
      {"a/b/", "a/b/", ""},
      {"/", "/", ""},
      {"", "", ""},
      {"a//../b", "a//../", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_parent_directory(c.path), c.parent) << c.path;
    EXPECT_EQ(get_filename(c.path), c.name) << c.path;
  }
}

TEST(ToHex, TwoLowercaseDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(to_hex(bytes, 4), "000fa0ff");
  EXPECT_EQ(to_hex(bytes, 0), "");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string hex = to_hex(all.data(), all.size());
  ASSERT_EQ(hex.size(), 512u);
  // Byte b stands at 2 * b, so these eight digits are the bytes 0x7e to 0x81, across the point
  // where a signed char turns negative.
  EXPECT_EQ(hex.substr(2 * 0x7E, 8), "7e7f8081");
}

}  // namespace
