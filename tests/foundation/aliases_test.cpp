#include "foundation/aliases.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/identifiers.h"
#include "foundation/time_random.h"

namespace {

struct Drawn {
  std::map<std::string, int> adjectives, animals;
};

// Enough draws (fixed seed) that every word of both lists turns up.
const Drawn& drawn() {
  static const Drawn d = [] {
    Drawn r;
    quorlin::int_utils::rng.seed(2024);
    for (int i = 0; i < 60000; ++i) {
      const std::string name = quorlin::string_utils::generate_random_name();
      const std::size_t blank = name.find(' ');
      ++r.adjectives[name.substr(0, blank)];
      ++r.animals[name.substr(blank + 1)];
    }
    return r;
  }();
  return d;
}

std::string sorted_words(const std::map<std::string, int>& counts) {
  std::string joined;
  for (const auto& entry : counts) joined += (joined.empty() ? "" : "\n") + entry.first;
  return joined;
}

TEST(RandomName, AdjectiveBlankAnimal) {
  quorlin::int_utils::rng.seed(7);
  for (int i = 0; i < 5000; ++i) {
    const std::string name = quorlin::string_utils::generate_random_name();
    const std::size_t blank = name.find(' ');
    ASSERT_NE(blank, std::string::npos) << name;
    EXPECT_EQ(name.find(' ', blank + 1), std::string::npos) << name;
    EXPECT_GE(blank, 3u) << name;
    EXPECT_GE(name.size() - blank - 1, 2u) << name;
    EXPECT_LE(name.size(), 25u) << name;
    EXPECT_EQ(name.find('|'), std::string::npos) << name;
  }
}

TEST(RandomName, EveryListedWordTurnsUp) {
  const Drawn& d = drawn();
  EXPECT_EQ(d.adjectives.size(), 251u);
  EXPECT_EQ(d.animals.size(), 145u);
  for (const char* word : {"Active", "Zealous", "Sophisticated"}) EXPECT_EQ(d.adjectives.count(word), 1u) << word;
  for (const char* word : {"Aadvark", "Zebra", "LLama", "Chimpazee", "Annaconda", "Bufalo", "Ox"})
    EXPECT_EQ(d.animals.count(word), 1u) << word;
  // Digests of each list's distinct words, sorted and joined by line feeds: a
  // misspelt, missing or extra word changes them.
  EXPECT_EQ(quorlin::string_utils::hash(sorted_words(d.adjectives)),
            "9fe16f1c0de3f9502095ec5faa8cd1e2cf8679cda6558ecb8a0bbb8b84b6f211");
  EXPECT_EQ(quorlin::string_utils::hash(sorted_words(d.animals)),
            "9a0565b0e74c1847ad6f014893f9cc5e4c6bf017cf41c9d165e2b2df25056a49");
}

// "Brave" and "Pleasant" stand twice in the list, so they come up twice as often.
TEST(RandomName, WordsComeUpByTheirEntries) {
  const Drawn& d = drawn();
  const double per_entry = 60000.0 / 253;
  for (const auto& [word, count] : d.adjectives) {
    const double expected = (word == "Brave" || word == "Pleasant") ? 2 * per_entry : per_entry;
    EXPECT_NEAR(count, expected, expected * 0.3) << word;
  }
  for (const auto& [word, count] : d.animals) EXPECT_NEAR(count, 60000.0 / 145, 60000.0 / 145 * 0.3) << word;
}

}  // namespace
