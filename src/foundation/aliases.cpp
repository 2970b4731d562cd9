#include "foundation/aliases.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "foundation/time_random.h"

namespace quorlin {
namespace string_utils {
namespace {

// Every peer on the network sees this name, so no word here mocks a person's
// body, mind or character, and each word stands once.
constexpr const char* adjectives[] = {
    "Active", "Admired", "Amazing", "Angry", "Athletic", "Attractive", "Baby", "Beloved", "Best",
    "Big", "Black", "Blue", "Bold", "Brave", "Brown", "Busy", "Cheerful", "Clean", "Clever", "Cold",
    "Confused", "Cool", "Creative", "Cute", "Dependable", "Determined", "Devoted", "Dramatic",
    "Educated", "Elegant", "Emotional", "Energetic", "Enraged", "Ethical", "Excellent", "Fabulous",
    "Fair", "Faithful", "Famous", "Fantastic", "Fast", "Fearless", "First", "Flawless", "Fresh",
    "Frozen", "Funny", "Gentle", "Giant", "Gifted", "Golden", "Good", "Gorgeous", "Graceful",
    "Gracious", "Gray", "Great", "Green", "Handsome", "Harmless", "Healthy", "Hidden", "Hilarious",
    "Honest", "Honorable", "Humble", "Hungry", "Ideal", "Impressive", "Innocent", "Intelligent",
    "Interesting", "Jovial", "Junior", "Large", "Lean", "Likable", "Little", "Lonely", "Lost",
    "Loud", "Lovable", "Lovely", "Loyal", "Lucky", "Magnificent", "Majestic", "Major", "Married",
    "Mature", "Merry", "Modern", "Modest", "Mysterious", "Nervous", "Nice", "Noisy", "Notable",
    "Old", "Original", "Ordinary", "Pale", "Passionate", "Perfect", "Pink", "Pleasant", "Polite",
    "Popular", "Powerful", "Prestigious", "Pretty", "Precious", "Productive", "Prudent", "Proud",
    "Punctual", "Purple", "Puzzled", "Qualified", "Quick", "Quiet", "Radiant", "Rapid", "Rare",
    "Raw", "Real", "Reasonable", "Red", "Regular", "Reliable", "Remarkable", "Respectful",
    "Responsible", "Rich", "Roasted", "Rosy", "Rough", "Round", "Royal", "Sad", "Scarce", "Scared",
    "Scary", "Second", "Sentimental", "Serious", "Sharp", "Shiny", "Shocked", "Short", "Shy",
    "Silent", "Silly", "Silver", "Simple", "Single", "Sleepy", "Slim", "Small", "Smart", "Smooth",
    "Soft", "Sophisticated", "Spotless", "Square", "Strange", "Strong", "Stunning", "Stylish",
    "Super", "Superior", "Sweet", "Swift", "Tall", "Talkative", "Tender", "Thin", "Thoughtful",
    "Tidy", "Tiny", "Tired", "Tough", "Trained", "Ultimate", "Unfinished", "Unique", "Upbeat",
    "Upset", "Valuable", "Violet", "Virtual", "Visible", "Warm", "Wealthy", "Wet", "White", "Wild",
    "Wise", "Witty", "Worried", "Yellow", "Young", "Zealous",
};

constexpr const char* animals[] = {
    "Aardvark", "Albatross", "Alligator", "Anaconda", "Animal", "Ape", "Ant", "Antelope", "Baboon",
    "Badger", "Barracuda", "Bat", "Beagle", "Bear", "Beaver", "Bee", "Beetle", "Bird", "Bison",
    "Bug", "Bull", "Buffalo", "Bulldog", "Butterfly", "Camel", "Cat", "Caterpillar", "Centipede",
    "Chameleon", "Cheetah", "Chicken", "Chimpanzee", "Chipmunk", "Cobra", "Cockroach", "Cougar",
    "Cow", "Crab", "Cricket", "Crocodile", "Dalmatian", "Deer", "Dinosaur", "Dog", "Donkey", "Dove",
    "Dragon", "Dragonfly", "Duck", "Eagle", "Earthworm", "Elephant", "Falcon", "Fish", "Fly",
    "Fowl", "Fox", "Frog", "Gazelle", "Gecko", "Giraffe", "Goat", "Goose", "Gorilla", "Grasshopper",
    "Hamster", "Hare", "Hawk", "Hen", "Horse", "Hyena", "Iguana", "Insect", "Jaguar", "Jellyfish",
    "Kangaroo", "Koala", "Leopard", "Lion", "Lizard", "Llama", "Lobster", "Locust", "Maggot",
    "Mandrill", "Mamba", "Millipede", "Mockingbird", "Mongoose", "Monkey", "Mosquito",
    "Mouse", "Nightingale", "Octopus", "Orca", "Owl", "Ox", "Oyster", "Panda", "Panther", "Parrot",
    "Peacock", "Pelican", "Penguin", "Pig", "Pigeon", "Puma", "Python", "Rabbit", "Raccoon", "Rat",
    "Rhino", "Robin", "Rodent", "Rooster", "Sailfish", "Salamander", "Salmon", "Scorpion", "Seal",
    "Shark", "Sheep", "Snail", "Snake", "Sparrow", "Spider", "Squid", "Squirrel", "Swan", "Termite",
    "Tiger", "Toad", "Tortoise", "Tuna", "Turkey", "Turtle", "Viper", "Vulture", "Wasp", "Weasel",
    "Whale", "Wolf", "Worm", "Zebra",
};

// Colour and complexion words never go with a primate, a vermin or a pest: such
// pairs read as slurs against people.
constexpr const char* colours[] = {
    "Black", "Blue", "Brown", "Fair", "Golden", "Gray", "Green", "Pale",
    "Pink", "Purple", "Red", "Rosy", "Silver", "Violet", "White", "Yellow",
};

constexpr const char* not_with_colours[] = {
    "Ape", "Baboon", "Chimpanzee", "Gorilla", "Mandrill", "Monkey",                    // primates
    "Bug", "Cockroach", "Earthworm", "Fly", "Insect", "Locust", "Maggot", "Mosquito",  // pests
    "Mouse", "Rat", "Rodent", "Termite", "Wasp", "Weasel", "Worm",                     // vermin
};

// Pairs that make a well-known insult or a vulgar phrase, though each word is fine
// on its own.
struct word_pair {
  const char* adjective;
  const char* animal;
};

constexpr word_pair idioms[] = {
    {"Big", "Ape"},       {"Big", "Baboon"},      {"Big", "Cow"},       {"Big", "Ox"},     {"Big", "Pig"},
    {"Black", "Sheep"},   {"Cold", "Fish"},       {"Little", "Rat"},    {"Little", "Weasel"},
    {"Little", "Worm"},   {"Old", "Bat"},         {"Old", "Cougar"},    {"Old", "Cow"},    {"Old", "Goat"},
    {"Old", "Hen"},       {"Pink", "Beaver"},     {"Raw", "Dog"},       {"Roasted", "Beagle"},
    {"Roasted", "Bulldog"}, {"Roasted", "Cat"},   {"Roasted", "Dalmatian"}, {"Roasted", "Dog"},
    {"Silly", "Bat"},     {"Silly", "Cow"},       {"Silly", "Goose"},   {"Wet", "Beaver"}, {"Yellow", "Dog"},
};

template <std::size_t N>
bool listed(const char* word, const char* const (&words)[N]) {
  for (const char* w : words)
    if (std::strcmp(w, word) == 0) return true;
  return false;
}

bool allowed(const char* adjective, const char* animal) {
  if (listed(adjective, colours) && listed(animal, not_with_colours)) return false;
  for (const word_pair& idiom : idioms)
    if (std::strcmp(idiom.adjective, adjective) == 0 && std::strcmp(idiom.animal, animal) == 0) return false;
  return true;
}

// The animals each adjective may go with, in the animal list's order, worked out
// once and never freed: a thread may still draw a name while the process ends.
struct Pairing {
  std::vector<std::vector<const char*>> animals_for;  // by adjective
  std::size_t count = 0;                              // allowed pairs

  Pairing() {
    for (const char* adjective : adjectives) {
      animals_for.emplace_back();
      for (const char* animal : animals)
        if (allowed(adjective, animal)) animals_for.back().push_back(animal);
      count += animals_for.back().size();
    }
  }
};

const Pairing& pairing() {
  static const Pairing* p = new Pairing;
  return *p;
}

}  // namespace

std::size_t random_name_count() { return pairing().count; }

// Positions run through the adjectives in order, and within one adjective
// through the animals allowed with it, in their order.
std::string random_name_at(std::size_t position) {
  const Pairing& p = pairing();
  for (std::size_t a = 0; a < std::size(adjectives); ++a) {
    const std::vector<const char*>& allowed_animals = p.animals_for[a];
    if (position < allowed_animals.size()) return std::string(adjectives[a]) + ' ' + allowed_animals[position];
    position -= allowed_animals.size();
  }
  return std::string();
}

// One draw over every allowed pair keeps them equally likely, with no redraw.
std::string generate_random_name() {
  const std::int32_t last = static_cast<std::int32_t>(random_name_count()) - 1;
  return random_name_at(static_cast<std::size_t>(int_utils::random_int(0, last)));
}

}  // namespace string_utils
}  // namespace quorlin
