#include "foundation/aliases.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/time_random.h"

namespace {

TEST(RandomName, AdjectiveBlankAnimal) {
  quorlin::int_utils::rng.seed(2024);
  for (int i = 0; i < 5000; ++i) {
    const std::string name = quorlin::string_utils::generate_random_name();
    const std::size_t blank = name.find(' ');
    ASSERT_NE(blank, std::string::npos) << name;
    EXPECT_EQ(name.find(' ', blank + 1), std::string::npos) << name;
    EXPECT_GE(blank, 3u) << name;
    EXPECT_LT(blank + 1, name.size()) << name;
    EXPECT_GE(name.size(), 6u);
    EXPECT_LE(name.size(), 25u);
    EXPECT_EQ(name.find('|'), std::string::npos);
  }
}

}  // namespace
