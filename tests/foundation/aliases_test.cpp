#include "foundation/aliases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "foundation/time_random.h"

namespace {

// What a name shown to everyone on the network must never hold. Written out
// here, apart from the word lists, so that a word slipping back in fails.
const std::set<std::string> insults = {
    "Awkward",  "Bad",       "Crazy",      "Curvy",     "Exotic",     "Fake",     "Fat",
    "Hairy",    "Heavy",     "Helpless",   "Idle",      "Jealous",    "Lazy",     "Mad",
    "Mean",     "Mindless",  "Naive",      "Naughty",   "Neglected",  "Obedient", "Obese",
    "Odd",      "Offensive", "Plastic",    "Poor",      "Powerless",  "Reckless", "Rotten",
    "Rude",     "Sarcastic", "Selfish",    "Shameless", "Sick",       "Skinny",   "Slow",
    "Stained",  "Stupid",    "Submissive", "Terrible",  "Thick",      "Troubled", "Ugly",
    "Vengeful", "Vicious",   "Violent",    "Weak",      "Weird",      "Wicked",
};
const std::set<std::string> colours = {"Black", "Blue",   "Brown",  "Fair",   "Golden", "Gray",   "Green",  "Pale",
                                       "Pink",  "Purple", "Red",    "Rosy",   "Silver", "Violet", "White",  "Yellow"};
// What a colour word must never go with.
const std::set<std::string> primates_and_vermin = {
    "Ape", "Baboon", "Chimpanzee", "Gorilla", "Mandrill", "Monkey", "Bug",    "Cockroach", "Earthworm", "Fly", "Insect",
    "Locust", "Maggot", "Mosquito", "Mouse",  "Rat",      "Rodent", "Termite", "Wasp",     "Weasel",    "Worm",
};
// Pairs that insult together though each word alone is fine.
const std::set<std::pair<std::string, std::string>> insulting_pairs = {
    {"Big", "Ape"},         {"Big", "Baboon"},  {"Big", "Cow"},     {"Big", "Ox"},          {"Big", "Pig"},
    {"Black", "Sheep"},     {"Cold", "Fish"},   {"Little", "Rat"},  {"Little", "Weasel"},   {"Little", "Worm"},
    {"Old", "Bat"},         {"Old", "Cougar"},  {"Old", "Cow"},     {"Old", "Goat"},        {"Old", "Hen"},
    {"Pink", "Beaver"},     {"Raw", "Dog"},     {"Roasted", "Beagle"}, {"Roasted", "Bulldog"}, {"Roasted", "Cat"},
    {"Roasted", "Dalmatian"}, {"Roasted", "Dog"}, {"Silly", "Bat"}, {"Silly", "Cow"},       {"Silly", "Goose"},
    {"Wet", "Beaver"},      {"Yellow", "Dog"},
};
const std::set<std::string> misspellings = {"Aadvark", "Annaconda", "Bufalo", "Chimpazee", "LLama", "Mice"};

// Whether the rules above keep adjective and animal apart.
bool ruled_out(const std::string& adjective, const std::string& animal) {
  return (colours.count(adjective) && primates_and_vermin.count(animal)) || insulting_pairs.count({adjective, animal});
}

bool capitalised_letters(const std::string& word) {
  if (word.empty() || word[0] < 'A' || word[0] > 'Z') return false;
  for (std::size_t i = 1; i < word.size(); ++i)
    if (word[i] < 'a' || word[i] > 'z') return false;
  return true;
}

struct Walk {
  std::set<std::string> names;
  std::map<std::string, int> adjectives, animals;  // word -> names holding it
};

// Every name that can be drawn, by position.
const Walk& walk() {
  static const Walk w = [] {
    Walk r;
    const std::size_t count = quorlin::string_utils::random_name_count();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = quorlin::string_utils::random_name_at(i);
      r.names.insert(name);
      const std::size_t blank = name.find(' ');
      ++r.adjectives[name.substr(0, blank)];
      ++r.animals[name.substr(blank == std::string::npos ? name.size() : blank + 1)];
    }
    return r;
  }();
  return w;
}

TEST(RandomName, EveryPairThatCanBeDrawnIsFitToShow) {
  const std::size_t count = quorlin::string_utils::random_name_count();
  ASSERT_GT(count, 0u);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = quorlin::string_utils::random_name_at(i);
    const std::size_t blank = name.find(' ');
    ASSERT_NE(blank, std::string::npos) << i << ": " << name;
    const std::string adjective = name.substr(0, blank), animal = name.substr(blank + 1);
    EXPECT_TRUE(capitalised_letters(adjective)) << name;
    EXPECT_TRUE(capitalised_letters(animal)) << name;
    EXPECT_GE(adjective.size(), 3u) << name;
    EXPECT_LE(adjective.size(), 13u) << name;
    EXPECT_GE(animal.size(), 2u) << name;
    EXPECT_LE(animal.size(), 11u) << name;
    EXPECT_EQ(insults.count(adjective), 0u) << name;
    EXPECT_FALSE(ruled_out(adjective, animal)) << name;
    EXPECT_EQ(misspellings.count(adjective) + misspellings.count(animal), 0u) << name;
  }
  // Every position gives its own name, so drawing a position uniformly draws
  // every allowed name equally often.
  EXPECT_EQ(walk().names.size(), count);
  EXPECT_EQ(quorlin::string_utils::random_name_at(count), "");
}

TEST(RandomName, OnlyTheRuledOutPairsAreLeftOut) {
  const Walk& w = walk();
  EXPECT_EQ(w.adjectives.size(), 203u);
  EXPECT_EQ(w.animals.size(), 144u);
  std::size_t left_out = 0;
  for (const auto& adjective : w.adjectives)
    for (const auto& animal : w.animals) {
      const bool forbidden = ruled_out(adjective.first, animal.first);
      left_out += forbidden;
      EXPECT_EQ(w.names.count(adjective.first + " " + animal.first), forbidden ? 0u : 1u)
          << adjective.first << " " << animal.first;
    }
  EXPECT_EQ(w.names.size(), w.adjectives.size() * w.animals.size() - left_out);
  // Every word the rules name is in the lists, so each rule really leaves pairs out
  // and none is met only because a word is missing.
  for (const std::string& animal : primates_and_vermin) EXPECT_EQ(w.animals.count(animal), 1u) << animal;
  for (const auto& [adjective, animal] : insulting_pairs) {
    EXPECT_EQ(w.adjectives.count(adjective), 1u) << adjective;
    EXPECT_EQ(w.animals.count(animal), 1u) << animal;
  }
  for (const char* name : {"Quiet Falcon", "Black Cat", "Quiet Gorilla", "Golden Eagle", "Zealous Zebra",
                           "Active Aardvark", "Brave Anaconda", "Swift Buffalo", "Gentle Chimpanzee", "Big Llama",
                           "Quiet Mouse", "Old Eagle", "Silly Goat", "Big Cat", "Roasted Turkey", "Yellow Duck"})
    EXPECT_EQ(w.names.count(name), 1u) << name;
  for (const char* name : {"Old Cow", "Silly Cow", "Old Bat", "Big Pig", "Roasted Dog", "Yellow Rat",
                           "Brown Cockroach", "White Monkey", "Quiet Mice"})
    EXPECT_EQ(w.names.count(name), 0u) << name;
}

// A draw is the name at one position drawn over every allowed name, each position
// equally likely; as every position holds a name of its own, every allowed name is
// equally likely.
TEST(RandomName, ADrawIsTheNameAtOnePositionDrawnOverAllAllowedNames) {
  const auto last = static_cast<std::int32_t>(quorlin::string_utils::random_name_count()) - 1;
  for (std::uint32_t seed : {1u, 2024u, 4000000000u}) {
    quorlin::int_utils::rng.seed(seed);
    const std::int32_t position = quorlin::int_utils::random_int(0, last);
    quorlin::int_utils::rng.seed(seed);
    EXPECT_EQ(quorlin::string_utils::generate_random_name(),
              quorlin::string_utils::random_name_at(static_cast<std::size_t>(position)))
        << seed;
  }
}

TEST(RandomName, DrawsAreWellFormedAndSpreadOverAllowedPairs) {
  const Walk& w = walk();
  const int draws = 120000;
  std::map<std::string, int> adjectives, animals;
  quorlin::int_utils::rng.seed(2024);
  for (int i = 0; i < draws; ++i) {
    const std::string name = quorlin::string_utils::generate_random_name();
    ASSERT_EQ(w.names.count(name), 1u) << name;
    EXPECT_EQ(name.find('|'), std::string::npos) << name;
    const std::size_t blank = name.find(' ');
    ++adjectives[name.substr(0, blank)];
    ++animals[name.substr(blank + 1)];
  }
  EXPECT_EQ(adjectives.size(), w.adjectives.size());
  EXPECT_EQ(animals.size(), w.animals.size());
  // A word turns up in proportion to the allowed names that hold it.
  const double total = static_cast<double>(w.names.size());
  for (const auto& [words, seen] : {std::make_pair(&w.adjectives, &adjectives), std::make_pair(&w.animals, &animals)})
    for (const auto& [word, names] : *words) {
      const double expected = draws * names / total;
      EXPECT_NEAR((*seen)[word], expected, expected * 0.3) << word;
    }
}

}  // namespace
