/*
 * Checks the identifier type made of two 64-bit numbers: its hyphenated hexadecimal text, its
 * shorter base-62 text, the way back from both, and its order. Fixed values built from two numbers
 * give exact expectations, while random identifiers are checked for their form. A default-built
 * identifier is all zeros, and it is also what unreadable text gives.
 */
#include "foundation/uuid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

const std::uint64_t all_ones = ~std::uint64_t(0);

TEST(Uuid, CanonicalText) {
  EXPECT_EQ(sole::uuid{}.str(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(sole::rebuild(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull).str(),
            "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(sole::rebuild(1, 2).str(), "00000000-0000-0001-0000-000000000002");
}

TEST(Uuid, RandomVersionFour) {
  // Starts as the all-zero identifier, so the first round also checks that the new one is not nil.
  sole::uuid previous;
  for (int i = 0; i < 500; ++i) {
    const sole::uuid id = sole::uuid4();
    const std::string text = id.str();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    // The two top bits of this digit are fixed at 10, which leaves only 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    EXPECT_NE(id, previous);
    previous = id;
  }
}

TEST(Uuid, Base62Text) {
  EXPECT_EQ(sole::uuid{}.base62(), "0-0");
  EXPECT_EQ(sole::rebuild(61, 62).base62(), "z-10");
  const std::string max = sole::rebuild(all_ones, all_ones).base62();
  // The largest 64-bit number lies between 62^10 and 62^11, so each half takes eleven digits, with
  // the hyphen between them at index 11.
  EXPECT_EQ(max.size(), 23u);
  EXPECT_EQ(max.find('-'), 11u);
}

// The extremes matter here: leading zeros are dropped in base 62 and the largest halves must not
// count as overflow. Hexadecimal digits are read in either case.
TEST(Uuid, RebuildReadsBothTextForms) {
  const sole::uuid values[] = {sole::uuid{}, sole::rebuild(all_ones, all_ones), sole::rebuild(1, 0),
                               sole::rebuild(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull), sole::uuid4()};
  for (const sole::uuid& v : values) {
    EXPECT_EQ(sole::rebuild(v.str()), v) << v.str();
    EXPECT_EQ(sole::rebuild(v.base62()), v) << v.base62();
  }
  EXPECT_EQ(sole::rebuild("01234567-89AB-CDEF-FEDC-BA9876543210"),
            sole::rebuild(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull));
}

// Nil is also a valid value, the one "0-0" stands for, so a caller cannot tell a failed read from
// a real nil by the result alone.
TEST(Uuid, UnreadableTextGivesNil) {
  const char* texts[] = {
      "0123456789abcdef",                      // no hyphen
      "g1234567-89ab-cdef-fedc-ba9876543210",  // not hexadecimal
      "01234567-89ab-cdef-fedc-",              // fifth number missing
      "-abc",                                  // empty base-62 half
      "abc-",                                  // empty base-62 half
      "ab!c-def",                              // character outside the base-62 digits
      "zzzzzzzzzzz-0",                         // beyond 64 bits
      "",
  };
  for (const char* text : texts) EXPECT_EQ(sole::rebuild(text), sole::uuid{}) << text;
}

// The first number decides and the second only breaks ties, so (1, 5) comes before (2, 0), and
// even the largest second number does not lift 0 above 1.
TEST(Uuid, OrderAndEquality) {
  EXPECT_TRUE(sole::rebuild(1, 5) < sole::rebuild(2, 0));
  EXPECT_TRUE(sole::rebuild(1, 5) < sole::rebuild(1, 6));
  EXPECT_FALSE(sole::rebuild(1, 6) < sole::rebuild(1, 6));
  EXPECT_TRUE(sole::rebuild(0, all_ones) < sole::rebuild(1, 0));
  EXPECT_TRUE(sole::rebuild(1, 6) == sole::rebuild(1, 6));
  EXPECT_TRUE(sole::rebuild(1, 6) != sole::rebuild(6, 1));
}

}  // namespace
