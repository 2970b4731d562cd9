#include "foundation/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

TEST(Utf8, ReadsWellFormedSequencesOnly) {
  // text, expected length at 0, expected code point when well formed
  const std::vector<std::tuple<std::string, std::size_t, char32_t>> cases = {
      {"a", 1, U'a'},
      {"\xC3\xBC", 2, U'\u00FC'},
      {"\xE2\x80\xAE", 3, U'\u202E'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\x80", 0, 0},                  // continuation byte alone
      {"\xC0\xAE", 0, 0},              // overlong "."
      {"\xC1\xBF", 0, 0},              // overlong
      {"\xE0\x80\xAE", 0, 0},          // overlong
      {"\xF0\x82\x80\xAE", 0, 0},      // overlong U+202E
      {"\xED\xA0\x80", 0, 0},          // surrogate
      {"\xF4\x90\x80\x80", 0, 0},      // past U+10FFFF
      {"\xE2\x80", 0, 0},              // cut short
      {"\xE2\x41\xAE", 0, 0},          // broken by an ASCII byte
      {"\xFF", 0, 0},
  };
  for (const auto& [text, length, code_point] : cases) {
    char32_t read = 0;
    EXPECT_EQ(quorlin::utf8::sequence_at(text, 0, read), length) << text;
    if (length != 0) {
      EXPECT_EQ(read, code_point) << text;
    }
  }
}

TEST(Utf8, PrefixCountsCharactersAndNeverCutsOneInTwo) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"", 2, ""},
      {"日本語", 2, "日本"},
      {"a\xFF\xE2\x80" "b", 3, "a\xFF\xE2"},  // stray bytes count one each
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
  };
  for (const auto& [text, characters, prefix] : cases) {
    EXPECT_EQ(quorlin::utf8::prefix(text, characters), prefix) << text;
  }
}

}  // namespace
