#include "foundation/aliases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "foundation/time_random.h"

namespace {

using Words = std::set<std::string>;

// Word categories, written out here apart from the lists that names are drawn
// from, so that a word added to the wrong list fails below. Wider than the lists
// on purpose: they name what must never come back.

// Words that describe a person by what no one chooses or by what labels them:
// none may go with any animal, so none may stand in any name.
const std::map<std::string, Words> adjectives_never_used = {
    {"skin colour", {"Black", "Blue", "Bronze", "Brown", "Copper", "Dark", "Ebony", "Fair", "Golden", "Gray",
                     "Green", "Grey", "Ivory", "Olive", "Pale", "Pink", "Purple", "Red", "Rosy", "Silver", "Tan",
                     "Tanned", "Violet", "White", "Yellow"}},
    {"body size, shape, texture or looks",
     {"Athletic", "Attractive", "Beautiful", "Big", "Chubby", "Curvy", "Cute", "Fat", "Giant", "Gorgeous", "Hairy",
      "Handsome", "Healthy", "Heavy", "Hot", "Huge", "Large", "Lean", "Little", "Obese", "Plump", "Pretty", "Raw",
      "Rough", "Round", "Sexy", "Short", "Skinny", "Slim", "Small", "Smooth", "Soft", "Square", "Strong",
      "Stunning", "Tall", "Tender", "Thick", "Thin", "Tiny", "Ugly", "Wet"}},
    {"age", {"Aged", "Ancient", "Baby", "Elderly", "Junior", "Mature", "Old", "Senior", "Teenage", "Young"}},
    {"marital status", {"Divorced", "Engaged", "Married", "Single", "Widowed"}},
    {"schooling", {"Educated", "Gifted", "Graduate", "Illiterate", "Learned", "Qualified", "Schooled", "Trained",
                   "Uneducated", "Untrained"}},
    {"insult", {"Awkward", "Bad", "Crazy", "Exotic", "Fake", "Helpless", "Idle", "Jealous", "Lazy", "Mad", "Mean",
                "Mindless", "Naive", "Naughty", "Neglected", "Obedient", "Offensive", "Plastic", "Poor",
                "Powerless", "Reckless", "Rotten", "Rude", "Sarcastic", "Selfish", "Shameless", "Sick", "Slow",
                "Stained", "Stupid", "Submissive", "Terrible", "Troubled", "Vengeful", "Vicious", "Violent", "Weak",
                "Weird", "Wicked"}},
    {"food or slang beside an animal", {"Cold", "Fast", "Fresh", "Frozen", "Passionate", "Roasted", "Scared"}},
};

// Animals that people are called as an insult or as slang. Every adjective that
// may stand in a name could describe a person, so such an animal may go with none.
const std::map<std::string, Words> animals_used_of_people = {
    {"primates", {"Ape", "Baboon", "Chimp", "Chimpanzee", "Gorilla", "Lemur", "Mandrill", "Monkey", "Orangutan"}},
    {"the word itself", {"Animal", "Beast", "Brute", "Creature"}},
    {"vermin and pests",
     {"Bug", "Centipede", "Cockroach", "Earthworm", "Flea", "Fly", "Insect", "Leech", "Locust", "Louse", "Maggot",
      "Mice", "Millipede", "Mosquito", "Mouse", "Rat", "Rodent", "Slug", "Termite", "Tick", "Wasp", "Weasel",
      "Worm"}},
    {"pig, cow, whale and other heavy animals",
     {"Boar", "Cow", "Elephant", "Heifer", "Hippo", "Hog", "Ox", "Pig", "Sow", "Swine", "Walrus", "Whale"}},
    {"other insults",
     {"Ass", "Bat", "Chicken", "Cur", "Dinosaur", "Dog", "Donkey", "Frog", "Goat", "Goose", "Hen", "Hyena",
      "Jackass", "Jellyfish", "Mule", "Mutt", "Raccoon", "Scorpion", "Shark", "Sheep", "Skunk", "Sloth", "Snake",
      "Spider", "Toad", "Turkey", "Viper", "Vulture"}},
    {"sexual slang", {"Beaver", "Bitch", "Bunny", "Cougar", "Kitten", "Otter", "Pussycat", "Stallion", "Stud", "Vixen"}},
};

const Words misspellings = {"Aadvark", "Annaconda", "Bufalo", "Chimpazee", "LLama"};

// The category of word in categories, or "" when it is in none.
std::string category_of(const std::string& word, const std::map<std::string, Words>& categories) {
  for (const auto& [category, words] : categories)
    if (words.count(word)) return category;
  return "";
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

// Every pair that can be drawn, one by one, against the categories.
TEST(RandomName, NoPairThatCanBeDrawnLabelsAPersonByBodyAgeStatusOrAnInsultAnimal) {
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
    EXPECT_EQ(category_of(adjective, adjectives_never_used), "") << name;
    EXPECT_EQ(category_of(animal, animals_used_of_people), "") << name;
    EXPECT_EQ(misspellings.count(adjective) + misspellings.count(animal), 0u) << name;
  }
  // The names that started this, each out by a rule above.
  for (const char* name : {"Yellow Animal", "White Pig", "Large Cow", "Round Whale", "Trained Monkey",
                           "Educated Chimpanzee", "Roasted Dog", "Roasted Monkey", "Mature Cougar",
                           "Smooth Beaver", "Married Hen", "Old Bat", "Silly Goose", "Black Sheep"})
    EXPECT_EQ(walk().names.count(name), 0u) << name;
}

// Every adjective goes with every animal, each pair at one position: drawing a
// position uniformly draws every name equally often.
TEST(RandomName, EveryAdjectiveGoesWithEveryAnimalOncePerPosition) {
  const Walk& w = walk();
  const std::size_t count = quorlin::string_utils::random_name_count();
  EXPECT_GE(w.adjectives.size(), 100u);
  EXPECT_GE(w.animals.size(), 75u);
  EXPECT_EQ(w.names.size(), count) << "a name stands at two positions";
  EXPECT_EQ(count, w.adjectives.size() * w.animals.size());
  for (const auto& [adjective, names] : w.adjectives) EXPECT_EQ(names, static_cast<int>(w.animals.size())) << adjective;
  for (const auto& [animal, names] : w.animals) EXPECT_EQ(names, static_cast<int>(w.adjectives.size())) << animal;
  EXPECT_EQ(quorlin::string_utils::random_name_at(count), "");
  for (const char* name : {"Quiet Falcon", "Zealous Zebra", "Active Aardvark", "Swift Buffalo", "Brave Llama"})
    EXPECT_EQ(w.names.count(name), 1u) << name;
}

// A draw is the name at one position drawn over every name, each position equally
// likely.
TEST(RandomName, ADrawIsTheNameAtOnePositionDrawnOverAllNames) {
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

TEST(RandomName, DrawsAreWellFormedAndSpreadEvenlyOverTheWords) {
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
  // Every word turns up about as often as every other of its list.
  for (const auto& [seen, words] : {std::make_pair(&adjectives, w.adjectives.size()),
                                    std::make_pair(&animals, w.animals.size())})
    for (const auto& [word, times] : *seen) {
      const double expected = static_cast<double>(draws) / static_cast<double>(words);
      EXPECT_NEAR(times, expected, expected * 0.3) << word;
    }
}

}  // namespace
