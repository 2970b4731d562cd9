#pragma once
// JSON values as peers and stored rows expect them: parsing never throws, member
// reads are lenient (a missing member or one of another type reads as "", 0, false
// or null) and writing gives the exact compact text peers have always exchanged:
// {"a": 1, "b": [1, 2]} with keys in ascending byte order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlin {

using Json = nlohmann::json;

namespace json {

// Parses text; anything that does not parse, or nests deeper than 200 levels, gives null.
Json parse(const std::string& text);

// A text with one long array, under a member of its top-level object, read without
// building that array: members() is what parse() gives, but with that member an
// empty array; each_item() then reads the array's elements one at a time, in order.
// When the name is repeated the last member counts, as in parse(). A text that does
// not parse gives null members() and no items.
class ArrayMemberReader {
 public:
  ArrayMemberReader(std::string text, const std::string& key);
  const Json& members() const { return members_; }
  // How many elements the array has.
  std::size_t size() const { return size_; }
  // Hands each element to take, which may move from it; stops once take returns false.
  void each_item(const std::function<bool(Json&)>& take) const;

 private:
  std::string text_;
  Json members_;
  std::size_t array_at_ = std::string::npos;  // where the array opens in text_
  std::size_t size_ = 0;
};

// Writes a value in the peers' form. Bytes of strings pass through unchanged
// (file names may be invalid UTF-8); never throws.
std::string dump(const Json& value);

// Whether dump(value) is longer than limit bytes, found without writing a long
// value whole.
bool dump_longer_than(const Json& value, std::size_t limit);

// Lenient readers of a value.
const std::string& string_value(const Json& value);  // "" unless a string
double number_value(const Json& value);              // 0 unless a number
int int_value(const Json& value);                    // 0 unless a number (truncated)
bool bool_value(const Json& value);                  // false unless a boolean
const Json::array_t& array_items(const Json& value);    // empty unless an array
const Json::object_t& object_items(const Json& value);  // empty unless an object

// A member of an object; null when value is no object or has no such member.
const Json& member(const Json& value, const std::string& key);

// Shorthands for the usual reads of an object's member.
inline const std::string& get_string(const Json& obj, const std::string& key) {
  return string_value(member(obj, key));
}
inline bool get_bool(const Json& obj, const std::string& key) { return bool_value(member(obj, key)); }
inline int get_int(const Json& obj, const std::string& key) { return int_value(member(obj, key)); }

}  // namespace json
}  // namespace quorlin
