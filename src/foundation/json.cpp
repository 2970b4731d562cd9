#include "foundation/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include <locale.h>
#include <stdlib.h>

namespace quorlin {
namespace json {

namespace {

constexpr int kMaxDepth = 200;

// Shared empty results of the lenient readers; never destroyed, since any thread
// may still hold a reference to them while the process ends.
const std::string& empty_string() {
  static const std::string& empty = *new std::string();
  return empty;
}
const Json& null_value() {
  static const Json& null = *new Json();
  return null;
}

// strtod in the C locale: the program runs under the user's locale, whose decimal
// separator may not be '.'.
double c_strtod(const char* begin) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return strtod_l(begin, nullptr, c_locale);
}

// The bytes written as a backslash and a letter, as {letter, byte}.
constexpr char kEscapes[][2] = {{'"', '"'}, {'\\', '\\'}, {'b', '\b'}, {'f', '\f'},
                                {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};

const char* unescaped(char letter) {
  for (const auto& e : kEscapes)
    if (e[0] == letter) return &e[1];
  return nullptr;
}

const char* escape_letter(char byte) {
  for (const auto& e : kEscapes)
    if (e[1] == byte) return &e[0];
  return nullptr;
}

// A strict reader of JSON text that keeps string bytes as they come: peers may send
// file names that are not valid UTF-8, and those must survive unchanged.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  bool parse(Json& out) {
    skip_blanks();
    if (!value(out, 0)) return false;
    skip_blanks();
    return i_ == s_.size();
  }

  // The same, except that an array under the top-level member named key is read and
  // let go element by element, the member left an empty array: where the last such
  // member's array opens goes to at (npos when that member holds no array), and how
  // many elements it has to count.
  bool parse_without(Json& out, const std::string& key, size_t& at, size_t& count) {
    skip_key_ = &key;
    skipped_at_ = &at;
    skipped_count_ = &count;
    at = std::string::npos;
    count = 0;
    return parse(out);
  }

  // Reads the elements of the array that opens at at, in a top-level member, handing
  // each to take until it returns false. False when the text there is no such array.
  bool each_element(size_t at, const std::function<bool(Json&)>& take) {
    i_ = at;
    if (peek() != '[') return false;
    return members(']', kArrayInTopLevelMember, [&] {
      Json item;
      return value(item, kArrayInTopLevelMember) && take(item);
    });
  }

 private:
  bool more() const { return i_ < s_.size(); }
  char peek() const { return more() ? s_[i_] : '\0'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_blanks() {
    while (more() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool literal(const char* word, Json v, Json& out) {
    const std::string w(word);
    if (s_.compare(i_, w.size(), w) != 0) return false;
    i_ += w.size();
    out = std::move(v);
    return true;
  }

  // depth: how many arrays and objects enclose this value.
  bool value(Json& out, int depth) {
    switch (peek()) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!quoted(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return literal("true", true, out);
      case 'f': return literal("false", false, out);
      case 'n': return literal("null", nullptr, out);
      default: return number(out);
    }
  }

  bool array(Json& out, int depth) {
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    return members(']', depth, [&] {
      Json item;
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      return true;
    });
  }

  bool object(Json& out, int depth) {
    out = Json::object();
    auto& items = out.get_ref<Json::object_t&>();
    return members('}', depth, [&] {
      std::string key;
      if (peek() != '"' || !quoted(key)) return false;
      skip_blanks();
      if (peek() != ':') return false;
      ++i_;
      skip_blanks();
      Json item;
      if (depth == 1 && skip_key_ && key == *skip_key_) {
        if (!skipped_member(item)) return false;
      } else if (!value(item, depth)) {
        return false;
      }
      items[std::move(key)] = std::move(item);  // a repeated key: the last wins
      return true;
    });
  }

  // A member of the top-level object that parse_without leaves unbuilt.
  bool skipped_member(Json& out) {
    if (peek() != '[') {
      // The last member of that name is what counts.
      *skipped_at_ = std::string::npos;
      *skipped_count_ = 0;
      return value(out, 1);
    }
    *skipped_at_ = i_;
    *skipped_count_ = 0;
    out = Json::array();
    return members(']', kArrayInTopLevelMember, [&] {
      Json item;
      if (!value(item, kArrayInTopLevelMember)) return false;
      ++*skipped_count_;
      return true;
    });
  }

  // The comma-separated members of an array or object, from its opening bracket up to
  // and including `close`; read_one reads one member.
  template <typename ReadOne>
  bool members(char close, int depth, ReadOne read_one) {
    if (depth > kMaxDepth) return false;
    ++i_;
    skip_blanks();
    if (peek() == close) {
      ++i_;
      return true;
    }
    while (true) {
      skip_blanks();
      if (!read_one()) return false;
      skip_blanks();
      if (peek() == close) {
        ++i_;
        return true;
      }
      if (peek() != ',') return false;
      ++i_;
    }
  }

  static void append_utf8(long cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(long& cp) {
    if (s_.size() - i_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      cp = cp * 16 + d;
    }
    return true;
  }

  bool quoted(std::string& out) {
    ++i_;  // the opening quote
    while (more()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (!more()) return false;
      const char e = s_[i_++];
      if (e == '/') {
        out += '/';
        continue;
      }
      if (const char* byte = unescaped(e)) {
        out += *byte;
        continue;
      }
      if (e != 'u') return false;
      long cp;
      if (!hex4(cp)) return false;
      // A high surrogate followed at once by an escaped low one is one character;
      // a lone surrogate is kept as its own three bytes rather than refused.
      if (cp >= 0xD800 && cp <= 0xDBFF && s_.compare(i_, 2, "\\u") == 0) {
        const size_t mark = i_;
        i_ += 2;
        long low;
        if (!hex4(low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
          i_ = mark;
        }
      }
      append_utf8(cp, out);
    }
    return false;
  }

  bool number(Json& out) {
    const size_t start = i_;
    bool integral = true;
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
      if (is_digit(peek())) return false;  // no leading zeros
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++i_;
    } else {
      return false;
    }
    if (peek() == '.') {
      integral = false;
      ++i_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++i_;
    }
    const char* begin = s_.data() + start;
    const char* end = s_.data() + i_;
    if (integral) {
      std::int64_t n = 0;
      if (std::from_chars(begin, end, n).ec == std::errc()) {
        out = n;
        return true;
      }
    }
    // The token is well formed and ends at a non-number byte, so strtod stops there.
    out = c_strtod(std::string(begin, end).c_str());
    return true;
  }

  // The depth of an array that is a member of the top-level object.
  static constexpr int kArrayInTopLevelMember = 2;

  const std::string& s_;
  size_t i_ = 0;
  const std::string* skip_key_ = nullptr;  // parse_without's
  size_t* skipped_at_ = nullptr;
  size_t* skipped_count_ = nullptr;
};

void write_string(const std::string& text, std::string& out) {
  out += '"';
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (const char* letter = escape_letter(static_cast<char>(c))) {
      out += '\\';
      out += *letter;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in script source, so they are always escaped.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void write_double(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Same text as printf's "%.17g", but always with '.' whatever the locale.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  out.append(buf, r.ptr);
}

// Items between brackets, ", " between them; write_one writes one item.
template <typename Items, typename WriteOne>
void write_list(char open, const Items& items, char close, std::string& out, WriteOne write_one) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    write_one(item);
  }
  out += close;
}

void write(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object:
      write_list('{', *value.get_ptr<const Json::object_t*>(), '}', out, [&](const auto& member) {
        write_string(member.first, out);
        out += ": ";
        write(member.second, out);
      });
      return;
    case Json::value_t::array:
      write_list('[', *value.get_ptr<const Json::array_t*>(), ']', out, [&](const Json& item) { write(item, out); });
      return;
    case Json::value_t::string: write_string(*value.get_ptr<const std::string*>(), out); return;
    case Json::value_t::boolean: out += *value.get_ptr<const bool*>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(*value.get_ptr<const std::int64_t*>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(*value.get_ptr<const std::uint64_t*>()); return;
    case Json::value_t::number_float: write_double(*value.get_ptr<const double*>(), out); return;
    default: out += "null"; return;  // null, and kinds peers have no text for
  }
}

// The length of dump(value) while it is at most limit; past that, some length above
// limit, found without writing the rest.
std::size_t bounded_length(const Json& value, std::size_t limit) {
  std::string out;
  std::size_t length = 0;
  bool first = true;
  // Adds one item and its separator; false once the length is past limit.
  auto add = [&](const std::string* key, const Json& item) {
    if (!first) length += 2;
    first = false;
    if (key) {
      out.clear();
      write_string(*key, out);
      length += out.size() + 2;
    }
    length += bounded_length(item, length < limit ? limit - length : 0);
    return length <= limit;
  };
  switch (value.type()) {
    case Json::value_t::object:
      length = 2;
      for (const auto& member : *value.get_ptr<const Json::object_t*>()) {
        if (!add(&member.first, member.second)) break;
      }
      return length;
    case Json::value_t::array:
      length = 2;
      for (const Json& item : *value.get_ptr<const Json::array_t*>()) {
        if (!add(nullptr, item)) break;
      }
      return length;
    default:
      write(value, out);
      return out.size();
  }
}

}  // namespace

Json parse(const std::string& text) {
  Json out;
  if (!Parser(text).parse(out)) return Json();
  return out;
}

ArrayMemberReader::ArrayMemberReader(std::string text, const std::string& key) : text_(std::move(text)) {
  if (!Parser(text_).parse_without(members_, key, array_at_, size_)) {
    members_ = Json();
    array_at_ = std::string::npos;
    size_ = 0;
  }
}

void ArrayMemberReader::each_item(const std::function<bool(Json&)>& take) const {
  if (array_at_ != std::string::npos) Parser(text_).each_element(array_at_, take);
}

std::string dump(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

bool dump_longer_than(const Json& value, std::size_t limit) { return bounded_length(value, limit) > limit; }

const std::string& string_value(const Json& value) {
  const auto* p = value.get_ptr<const std::string*>();
  return p ? *p : empty_string();
}

double number_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return static_cast<double>(*value.get_ptr<const std::int64_t*>());
    case Json::value_t::number_unsigned: return static_cast<double>(*value.get_ptr<const std::uint64_t*>());
    case Json::value_t::number_float: return *value.get_ptr<const double*>();
    default: return 0;
  }
}

int int_value(const Json& value) {
  // Out-of-range numbers are held at the ends of int instead of overflowing.
  constexpr int lo = std::numeric_limits<int>::min();
  constexpr int hi = std::numeric_limits<int>::max();
  switch (value.type()) {
    case Json::value_t::number_integer: {
      const std::int64_t v = *value.get_ptr<const std::int64_t*>();
      return v < lo ? lo : v > hi ? hi : static_cast<int>(v);
    }
    case Json::value_t::number_unsigned: {
      const std::uint64_t v = *value.get_ptr<const std::uint64_t*>();
      return v > static_cast<std::uint64_t>(hi) ? hi : static_cast<int>(v);
    }
    case Json::value_t::number_float: {
      const double v = *value.get_ptr<const double*>();
      if (std::isnan(v)) return 0;
      return v <= lo ? lo : v >= hi ? hi : static_cast<int>(v);
    }
    default: return 0;
  }
}

bool bool_value(const Json& value) {
  const auto* p = value.get_ptr<const bool*>();
  return p && *p;
}

const Json::array_t& array_items(const Json& value) {
  static const Json::array_t& empty = *new Json::array_t();
  const auto* p = value.get_ptr<const Json::array_t*>();
  return p ? *p : empty;
}

const Json::object_t& object_items(const Json& value) {
  static const Json::object_t& empty = *new Json::object_t();
  const auto* p = value.get_ptr<const Json::object_t*>();
  return p ? *p : empty;
}

const Json& member(const Json& value, const std::string& key) {
  const auto* obj = value.get_ptr<const Json::object_t*>();
  if (!obj) return null_value();
  const auto it = obj->find(key);
  return it == obj->end() ? null_value() : it->second;
}

}  // namespace json
}  // namespace quorlin
