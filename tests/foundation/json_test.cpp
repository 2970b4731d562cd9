/*
 * Checks the JSON layer from text to value and back: what parse() accepts, what dump() writes, and
 * what the typed getters answer for absent or mistyped members. parse() reports a refused text as
 * a null value, and several tests build on that. The streaming reader is held against parse(), and
 * the length test against dump(), so a change to either of those two moves the expectations as
 * well.
 */
#include "foundation/json.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using quorlin::Json;
namespace json = quorlin::json;

// Repeats open and close the given number of times around inner. A container passed as inner adds
// a level of its own, which the callers' limits count on.
std::string nested(int levels, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonDump, WritesThePeersCompactFormWithSortedKeys) {
  // Parsing and then writing drops the input's spacing and member order. A number too large for a
  // double, such as 1e999, does not fail the text but comes out as null.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":"x","a":[1,true,null]})", R"({"a": [1, true, null], "b": "x"})"},
      {R"( { "k" : { } , "j" :[ ] } )", R"({"j": [], "k": {}})"},
      {R"([[],[[]],{"a":{"b":false}}])", R"([[], [[]], {"a": {"b": false}}])"},
      // keys in byte order: upper case before lower case, multi-byte characters last
      {"{\"b\":1,\"\xc3\xa9\":2,\"aa\":3,\"B\":4,\"a\":5}", "{\"B\": 4, \"a\": 5, \"aa\": 3, \"b\": 1, \"\xc3\xa9\": 2}"},
      {R"({"a":1,"a":2})", R"({"a": 2})"},
      // numbers: integers as decimal, doubles with 17 significant digits
      {"[0,-0,-5,9223372036854775807,-9223372036854775808]", "[0, 0, -5, 9223372036854775807, -9223372036854775808]"},
      {"[1.5,0.1,1E2,-2.5e-3,1e300]", "[1.5, 0.10000000000000001, 100, -0.0025000000000000001, 1.0000000000000001e+300]"},
      {"[12345678901234567890]", "[1.2345678901234567e+19]"},
      {"[1e999,-1e999]", "[null, null]"},
      {R"("\u00e9\ud83d\ude00\/")", "\"\xc3\xa9\xf0\x9f\x98\x80/\""},
      {"\"\\u0000\"", "\"\\u0000\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(json::parse(c.in)), c.out) << c.in;
  }
}

TEST(JsonDump, EscapesOnlyWhatPeersEscapeAndPassesOtherBytesThrough) {
  // The inputs are std::string because one of them is a single zero byte, which a C string would
  // lose.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string(1, '\0'), "\"\\u0000\""},
      {"\xff\xe2\x80\xa8", "\"\xff\\u2028\""},
      {"a\xe2\x80\xa9z", "\"a\\u2029z\""},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // a neighbour of U+2028 is left alone
      {"x\xe2\x80", "\"x\xe2\x80\""},        // a cut-off sequence at the end is copied, not read past
      {"\xc3(\xed\xa0\x80", "\"\xc3(\xed\xa0\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(Json(c.in)), c.out);
    // The same bytes serve as key and as value, since both must be escaped alike.
    Json obj;
    obj[c.in] = c.in;
    EXPECT_EQ(json::dump(obj), "{" + c.out + ": " + c.out + "}");
  }
}

TEST(JsonDump, WritesValuesBuiltInCode) {
  Json v = Json::object();
  v["empty_array"] = Json::array();
  v["empty_object"] = Json::object();
  v["nan"] = std::nan("");
  v["inf"] = -std::numeric_limits<double>::infinity();
  // Above the signed 64-bit maximum, so it must stay an unsigned integer to be written with all
  // its digits.
  v["max"] = std::numeric_limits<std::uint64_t>::max();
  v["third"] = 1.0 / 3;
  v["null"] = nullptr;
  // Members come out in key order, not in the order of assignment above; NaN and infinity, which
  // JSON cannot express, become null.
  EXPECT_EQ(json::dump(v),
            R"({"empty_array": [], "empty_object": {}, "inf": null, "max": 18446744073709551615, )"
            R"("nan": null, "null": null, "third": 0.33333333333333331})");
}

TEST(JsonParse, KeepsStringBytesThatAreNotUtf8) {
  const std::string text = "{\"name\":\"caf\xe9 \xff\xfe.txt\",\"lone\":\"\\ud800x\"}";
  const Json v = json::parse(text);
  EXPECT_EQ(json::get_string(v, "name"), "caf\xe9 \xff\xfe.txt");
  // An escaped surrogate without its partner is kept as the three bytes its code gives in UTF-8's
  // pattern, and the x after it survives.
  EXPECT_EQ(json::get_string(v, "lone"), "\xed\xa0\x80x");
  EXPECT_EQ(json::dump(v), "{\"lone\": \"\xed\xa0\x80x\", \"name\": \"caf\xe9 \xff\xfe.txt\"}");
}

TEST(JsonParse, GarbageGivesNull) {
  // std::string rather than char pointers, because the entry "[1]" with a zero byte after it needs
  // its length of 4: cut at the zero it would be a valid list.
  const std::string garbage[] = {
      "", " ", "{", "}", "[1,]", "[1 2]", "[1,2", "{\"a\" 1}", "{a:1}", "{\"a\":1,}", "{\"a\":1}}",
      "tru", "nul", "True", "01", "-", "1.", "1e", "1e+", ".5", "+1", "0x10", "NaN", "Infinity",
      "\"abc", "\"a\nb\"", "\"\\x\"", "\"\\u12g4\"", "\"\\u12\"", "'a'", "[1] x", "1 2",
      std::string("[1]\0", 4), "\xff", "[\"a\"\"b\"]",
  };
  for (const auto& text : garbage) {
    EXPECT_TRUE(json::parse(text).is_null()) << text;
  }
}

TEST(JsonParse, RefusesNestingDeeperThan200Levels) {
  // Objects and arrays count alike towards the 200. A hundred pairs of "[{" around a number are
  // exactly 200 levels and parse; with "[]" in place of the number the innermost list is the 201st
  // and the text is refused.
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {nested(200, "[", "", "]"), true},
      {nested(201, "[", "", "]"), false},
      {nested(200, "[", "7", "]"), true},
      {nested(201, "[", "7", "]"), false},
      {nested(199, "{\"a\":", "{}", "}"), true},
      {nested(200, "{\"a\":", "{}", "}"), false},
      {nested(100, "[{\"a\":", "1", "}]"), true},
      {nested(100, "[{\"a\":", "[]", "}]"), false},
      {std::string(1000000, '['), false},
  };
  // The million open brackets must come back as null without exhausting the stack, besides being
  // unclosed.
  for (const auto& c : cases) {
    EXPECT_EQ(!json::parse(c.text).is_null(), c.parses) << c.text.substr(0, 40);
  }
  // A value at the deepest level allowed can also be written out again in full.
  EXPECT_EQ(json::dump(json::parse(nested(200, "[", "", "]"))), nested(200, "[", "", "]"));
}

// The reader must see what parse() sees: the same members, with the streamed array
// emptied, and that array's elements one by one, in order.
TEST(JsonArrayMemberReader, ReadsWhatParseReadsWithTheArrayHandedOverElementByElement) {
  // The object and its list are two levels themselves, so elements nested 198 deep reach the limit
  // of 200 and 199 goes past it. For texts that parse() refuses, the reader must show null members
  // and no items.
  const std::string cases[] = {
      R"({"files": [{"filename": "a", "filesize": "1"}, 2, "x", [3], null], "id": "u"})",
      R"({"id": "u", "files": []})",
      R"({"files": [1], "id": "u", "files": [2, 3]})",  // the last member counts
      R"({"files": [1], "files": "not a list"})",
      R"({"files": "not a list", "files": [4]})",
      R"({"x": {"files": [1]}, "files": [5]})",  // only the top level's member is streamed
      R"([{"files": [1]}])",
      "{\"files\": [\"caf\xe9\", \"\\u00e9\"]}",
      R"({"files": [1, 2})",
      R"({"files": [1, 2]} extra)",
      R"({"files": [1, 2,]})",
      "{\"files\": [" + nested(198, "[", "", "]") + "]}",
      "{\"files\": [" + nested(199, "[", "", "]") + "]}",
      "",
  };
  for (const std::string& text : cases) {
    const Json whole = json::parse(text);
    const Json& listed = json::member(whole, "files");
    // A copy, because listed refers into whole: emptying the list there would also empty the
    // expected items compared below.
    Json members = whole;
    if (listed.is_array()) members["files"] = Json::array();
    const json::ArrayMemberReader reader(text, "files");
    EXPECT_EQ(reader.members(), members) << text.substr(0, 60);
    EXPECT_EQ(reader.size(), json::array_items(listed).size()) << text.substr(0, 60);
    Json::array_t items;
    // The item is handed over as a mutable reference, so the taker may move it out; returning true
    // asks for the next one.
    reader.each_item([&](Json& item) {
      items.push_back(std::move(item));
      return true;
    });
    EXPECT_EQ(items, json::array_items(listed)) << text.substr(0, 60);
  }

  // Reading stops where the taker says.
  const json::ArrayMemberReader reader(R"({"files": [1, 2, 3]})", "files");
  std::vector<Json> taken;
  reader.each_item([&](Json& item) {
    taken.push_back(item);
    // False once two are taken, so the reader must not deliver the 3.
    return taken.size() < 2;
  });
  EXPECT_EQ(taken, (std::vector<Json>{1, 2}));
}

// Checked at every limit around each value's written length, so an off-by-one in
// separators, keys or nesting shows.
TEST(JsonWrite, LongerThanAgreesWithTheWrittenLength) {
  const char* const texts[] = {
      "null", "true", "[]", "{}", "7", "-2.5", "\"\"", "\"a\\\"b\\u0001\"", "[1]", "[1,2,3]", "{\"a\":1}",
      "{\"a\":1,\"b\":[1,{\"c\":\"d\"}],\"e\":{}}", "[[[]],[{}],[\"x\",[\"y\"]]]",
      R"({"data":{"files":[{"filename":"a.txt","filesize":"4096","id":"x"},{"filename":"b","filesize":"1"}]},"id":"u","type":"upload"})",
  };
  for (const char* text : texts) {
    const Json value = json::parse(text);
    // Null normally means that the text was refused, which would make the length checks pointless;
    // only the text "null" may give it.
    ASSERT_FALSE(value.is_null() && std::string(text) != "null") << text;
    const std::size_t length = json::dump(value).size();
    // For "[1]", of length 3, limits 0 to 2 must answer true and 3 to 5 false. A text exactly as
    // long as the limit is not longer than it.
    for (std::size_t limit = 0; limit <= length + 2; ++limit) {
      EXPECT_EQ(json::dump_longer_than(value, limit), length > limit) << text << " at " << limit;
    }
  }
  // A long list is judged by its first items.
  Json many = Json::array();
  for (int i = 0; i < 100000; ++i) many.push_back(Json{{"filename", std::to_string(i)}});
  EXPECT_TRUE(json::dump_longer_than(many, 100));
  EXPECT_FALSE(json::dump_longer_than(Json{{"files", Json::array()}}, 100));
}

TEST(JsonRead, MissingOrMistypedMembersReadAsEmpty) {
  // "big" is a floating-point number and "huge" an unsigned integer beyond the signed 64-bit
  // range, so both ways of passing INT_MAX are covered.
  const Json v = json::parse(
      R"({"s":"text","n":7.9,"neg":-7.9,"i":42,"big":1e20,"huge":18446744073709551615,)"
      R"("t":true,"ns":"5","a":[1],"o":{"k":"v"}})");
  ASSERT_TRUE(v.is_object());

  EXPECT_EQ(json::get_string(v, "s"), "text");
  EXPECT_EQ(json::get_string(v, "n"), "");
  EXPECT_EQ(json::get_string(v, "missing"), "");

  EXPECT_EQ(json::get_int(v, "i"), 42);
  EXPECT_EQ(json::get_int(v, "n"), 7);
  // Fractions are cut towards zero, not rounded down, which would give -8.
  EXPECT_EQ(json::get_int(v, "neg"), -7);
  // Values too large for an int are held at its maximum instead of wrapping.
  EXPECT_EQ(json::get_int(v, "big"), INT_MAX);
  EXPECT_EQ(json::get_int(v, "huge"), INT_MAX);
  // No conversion between types: the string "5" is not read as a number, nor is true read as 1.
  EXPECT_EQ(json::get_int(v, "ns"), 0);
  EXPECT_EQ(json::get_int(v, "t"), 0);
  EXPECT_DOUBLE_EQ(json::number_value(json::member(v, "i")), 42.0);
  EXPECT_DOUBLE_EQ(json::number_value(json::member(v, "n")), 7.9);
  EXPECT_EQ(json::number_value(json::member(v, "s")), 0.0);

  EXPECT_TRUE(json::get_bool(v, "t"));
  EXPECT_FALSE(json::get_bool(v, "s"));
  // A nonzero number does not count as true either.
  EXPECT_FALSE(json::get_bool(v, "i"));

  EXPECT_EQ(json::array_items(json::member(v, "a")).size(), 1u);
  EXPECT_TRUE(json::array_items(json::member(v, "o")).empty());
  EXPECT_EQ(json::object_items(json::member(v, "o")).size(), 1u);
  EXPECT_TRUE(json::object_items(json::member(v, "a")).empty());
  EXPECT_EQ(json::get_string(json::member(v, "o"), "k"), "v");

  // a member of something that is not an object, at any depth
  EXPECT_TRUE(json::member(json::member(v, "a"), "k").is_null());
  // A missing member reads as null, and a lookup in null gives null again, so callers can chain
  // lookups without checking each step.
  EXPECT_TRUE(json::member(json::member(v, "missing"), "k").is_null());
  EXPECT_EQ(json::get_string(json::parse("garbage"), "k"), "");
  EXPECT_EQ(json::get_string(Json("text"), "s"), "");
}

}  // namespace
