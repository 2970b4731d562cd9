#include "foundation/aliases.h"

#include <cstdint>
#include <iterator>

#include "foundation/time_random.h"

namespace quorlin {
namespace string_utils {
namespace {

// Every peer on the network reads this name as the label of a person's device, so
// the two lists are made so that any adjective goes with any animal:
// - the adjectives name moods, manners and gifts only. No word for skin colour
//   (no colour at all), body size, shape, texture or looks, age, marital status,
//   schooling or training, nor one that reads as food or sexual slang beside an
//   animal (roasted, raw, wet, smooth), is among them: such a word insults or
//   leers with some animal or other;
// - no animal that people are called as an insult or as slang is among the
//   animals (primates, "Animal", vermin and pests, pig, cow, whale, donkey, dog,
//   snake, cougar, beaver and the like): each adjective here could describe a
//   person, so such an animal could go with none of them.
// Pairs are therefore never filtered one by one, and every name is as likely as any.
constexpr const char* adjectives[] = {
    "Active", "Admired", "Amazing", "Angry", "Beloved", "Best", "Bold", "Brave", "Busy", "Cheerful",
    "Clean", "Clever", "Confused", "Cool", "Creative", "Dependable", "Determined", "Devoted",
    "Dramatic", "Emotional", "Energetic", "Enraged", "Ethical", "Excellent", "Fabulous", "Faithful",
    "Famous", "Fantastic", "Fearless", "First", "Flawless", "Funny", "Gentle", "Good",
    "Gracious", "Great", "Harmless", "Hidden", "Hilarious", "Honest", "Honorable", "Humble",
    "Hungry", "Ideal", "Impressive", "Innocent", "Intelligent", "Interesting", "Jovial", "Likable",
    "Lonely", "Lost", "Loud", "Lovable", "Loyal", "Lucky", "Magnificent", "Majestic", "Merry",
    "Modest", "Mysterious", "Nervous", "Nice", "Noisy", "Notable", "Original", "Perfect", "Pleasant",
    "Polite", "Popular", "Powerful", "Precious", "Productive", "Prudent", "Proud", "Punctual",
    "Puzzled", "Quick", "Quiet", "Radiant", "Rapid", "Rare", "Real", "Reasonable", "Reliable",
    "Remarkable", "Respectful", "Responsible", "Royal", "Sad", "Serious", "Sharp", "Shiny", "Shy",
    "Silent", "Simple", "Sleepy", "Smart", "Spotless", "Strange", "Stylish", "Super", "Sweet",
    "Swift", "Talkative", "Thoughtful", "Tidy", "Tired", "Ultimate", "Unique", "Upbeat", "Upset",
    "Valuable", "Virtual", "Visible", "Warm", "Wise", "Witty", "Worried", "Zealous",
};

constexpr const char* animals[] = {
    "Aardvark", "Albatross", "Alligator", "Ant", "Antelope", "Badger", "Barracuda", "Beagle", "Bear",
    "Bee", "Beetle", "Bird", "Bison", "Buffalo", "Butterfly", "Camel", "Cat", "Chameleon", "Cheetah",
    "Chipmunk", "Cobra", "Crab", "Cricket", "Crocodile", "Dalmatian", "Deer", "Dove", "Dragonfly",
    "Duck", "Eagle", "Falcon", "Flamingo", "Gazelle", "Gecko", "Giraffe", "Grasshopper",
    "Hamster", "Hare", "Hawk", "Heron", "Horse", "Iguana", "Jaguar", "Kangaroo", "Koala", "Ladybird",
    "Leopard", "Lion", "Llama", "Lobster", "Lynx", "Mockingbird", "Mongoose", "Nightingale", "Octopus",
    "Orca", "Owl", "Panda", "Panther", "Parrot", "Pelican", "Penguin", "Puffin", "Puma",
    "Rabbit", "Rhino", "Robin", "Sailfish", "Salamander", "Salmon", "Seal", "Sparrow", "Squid",
    "Squirrel", "Swan", "Tiger", "Tortoise", "Toucan", "Turtle", "Wolf", "Zebra",
};

constexpr std::size_t adjective_count = std::size(adjectives);
constexpr std::size_t animal_count = std::size(animals);

}  // namespace

std::size_t random_name_count() { return adjective_count * animal_count; }

// Positions run through the adjectives in order, and within one adjective
// through the animals in their order.
std::string random_name_at(std::size_t position) {
  if (position >= random_name_count()) return std::string();
  return std::string(adjectives[position / animal_count]) + ' ' + animals[position % animal_count];
}

// One draw over every name keeps them equally likely.
std::string generate_random_name() {
  const std::int32_t last = static_cast<std::int32_t>(random_name_count()) - 1;
  return random_name_at(static_cast<std::size_t>(int_utils::random_int(0, last)));
}

}  // namespace string_utils
}  // namespace quorlin
