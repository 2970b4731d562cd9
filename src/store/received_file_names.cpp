/*
 * Turns a supplied name into a local path and finds a free name beside a wanted path. For a
 * received file the name is checked, its components are fitted to the byte limit, and the path the
 * platform builds must end in that fitted name; a temporary name goes through the same check
 * unfitted. The free-name search then works on whole paths, trying numbered variants against both
 * the disk and the names its search object has already handed out.
 */
#include "store/received_file_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <vector>

#include "foundation/text.h"
#include "foundation/utf8.h"
#include "store/downloads_path.h"

namespace quorlin {

namespace {

std::vector<std::string> components(const std::string& path) { return string_utils::split(path, "/"); }

bool is_misleading(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF;
}

}  // namespace

std::string clean_received_name(const std::string& name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    char32_t c = 0;
    const std::size_t length = utf8::sequence_at(name, at, c);
    // A length of 0 marks a byte that starts no valid sequence. It is copied alone, so decoding
    // resumes at the very next byte and a valid character after it is still examined.
    if (length == 0) {
      cleaned += name[at++];
      continue;
    }
    if (is_misleading(c)) {
      cleaned += '_';
    } else {
      cleaned.append(name, at, length);
    }
    at += length;
  }
  return cleaned;
}

bool is_acceptable_received_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  // Comparing with the cleaned text keeps one list of refused characters for both functions.
  if (clean_received_name(name) != name) return false;
  for (const std::string& part : components(name)) {
    // Whole components are compared, so "a..b" passes while "a/../b" is refused.
    if (part == "..") return false;
  }
  return true;
}

// For example, "/a/./b//../c" keeps a and b, loses b at "..", then keeps c, giving "/a/c". A
// relative path with nothing left to remove keeps its "..", so "../x" is unchanged while "/../x"
// becomes "/x". An empty path gives ".".
std::string lexically_normal(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  for (const std::string& part : components(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one: "../.." must stay two levels up.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result += "/";
    result += kept[i];
  }
  return result.empty() ? "." : result;
}

std::string temporary_name_mark(const std::string& digest) { return "." + digest + ".tmp"; }

namespace {

// Where a temporary name mark starts in the text at or after from; npos for none.
std::size_t temporary_mark_at(const std::string& text, std::size_t from) {
  // One dot, 32 digits and the four bytes of ".tmp" make 37.
  constexpr std::size_t mark_length = 1 + temporary_digest_length + 4;
  for (std::size_t at = text.find('.', from); at != std::string::npos; at = text.find('.', at + 1)) {
    // Later dots have even less text after them, so the search can end here.
    if (text.size() - at < mark_length) return std::string::npos;
    const std::size_t end = at + mark_length;
    if (text.compare(at + 1 + temporary_digest_length, 4, ".tmp") != 0) continue;
    if (end != text.size() && text[end] != '.') continue;
    const std::string digest = text.substr(at + 1, temporary_digest_length);
    if (digest.find_first_not_of("0123456789abcdef") == std::string::npos) return at;
  }
  return std::string::npos;
}

// The last component cut to max_name_bytes between characters, keeping its
// extension when that leaves room for some of the name.
std::string fitted_last_component(const std::string& component) {
  if (component.size() <= max_name_bytes) return component;
  const std::size_t dot = component.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : component.substr(dot);
  if (extension.size() < max_name_bytes / 2) {
    // A 300-byte name ending in ".pdf" keeps at most 251 bytes of its name plus the 4 of the
    // extension, 255 in all. An extension of 127 bytes or more is cut along with the name below.
    return utf8::prefix_bytes(component.substr(0, dot), max_name_bytes - extension.size()) + extension;
  }
  return utf8::prefix_bytes(component, max_name_bytes);
}

}  // namespace

bool has_temporary_form(const std::string& name) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is searched.
  return temporary_mark_at(name, name.rfind('/') + 1) != std::string::npos;
}

std::string fitted_received_name(const std::string& name) {
  std::string fitted;
  const std::vector<std::string> parts = components(name);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) fitted += "/";
    fitted += i + 1 == parts.size() ? fitted_last_component(parts[i]) : utf8::prefix_bytes(parts[i], max_name_bytes);
  }
  // Marks are looked for after the cutting, since a cut can itself leave ".tmp" at the end of the
  // name.
  const std::size_t start = fitted.rfind('/') + 1;
  for (std::size_t at = temporary_mark_at(fitted, start); at != std::string::npos;
       at = temporary_mark_at(fitted, at + 1)) {
    // Swapping one byte for another keeps the component within the limit just applied.
    fitted[at + 1 + temporary_digest_length] = '_';
  }
  return fitted;
}

namespace {

// The downloads path of a name as it stands (see received_file_path).
std::string downloads_path_inside(const std::string& name) {
  if (!is_acceptable_received_name(name)) return "";
  // An acceptable name holds no "..", so this is its components without "." ones.
  const std::string relative = lexically_normal(name);
  if (relative == ".") return "";
  const std::string path = platform::downloads_path_for_file(name);
  const std::string normal = lexically_normal(path);
  const std::string tail = "/" + relative;
  // The name "a/./b.txt" has the tail "/a/b.txt": "/d/a/b.txt" passes and "/d/b.txt" does not. A
  // path no longer than the tail has no folder before it and is refused as well.
  if (normal.empty() || normal.front() != '/' || normal.size() <= tail.size() ||
      normal.compare(normal.size() - tail.size(), tail.size(), tail) != 0) {
    std::cout << "no path inside the downloads folder for " << name << std::endl;
    return "";
  }
  return path;
}

}  // namespace

std::string received_file_path(const std::string& name) {
  // This check comes before the fitting because a cut could drop the very character for which the
  // name must be refused.
  if (!is_acceptable_received_name(name)) return "";
  return downloads_path_inside(fitted_received_name(name));
}

std::string received_temp_path(const std::string& temp_name) { return downloads_path_inside(temp_name); }

namespace {

// Where the counter of a numbered name goes: before the extension of the last component.
std::size_t counter_position(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  // The search covers the whole path, so in "/d.x/README" it finds the folder's dot. Such a dot
  // lies before start, and the counter then goes at the end.
  const std::size_t dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  return dot == std::string::npos || dot <= start ? path.size() : dot;
}

}  // namespace

std::string numbered_received_path(const std::string& path, unsigned n) {
  if (n == 0) return path;
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t at = counter_position(path);
  const std::string counter = " (" + std::to_string(n) + ")";
  std::string name = path.substr(start, at - start), extension = path.substr(at);
  if (name.size() + counter.size() + extension.size() > max_name_bytes) {
    if (counter.size() + extension.size() < max_name_bytes) {
      // With " (2)" and ".pdf" the name keeps at most 255 - 4 - 4 = 247 bytes.
      name = utf8::prefix_bytes(name, max_name_bytes - counter.size() - extension.size());
    } else {
      name = utf8::prefix_bytes(name + extension, max_name_bytes - counter.size());
      extension.clear();
    }
  }
  return path.substr(0, start) + name + counter + extension;
}

bool is_numbered_received_path(const std::string& candidate, const std::string& path) {
  if (candidate == path) return true;
  const std::size_t start = path.rfind('/') + 1;  // 0 without a folder
  if (candidate.compare(0, start, path, 0, start) != 0 || candidate.find('/', start) != std::string::npos) {
    return false;
  }
  // Any " (digits)" in the candidate's name may be the counter: the one that gives
  // the candidate back is.
  for (std::size_t open = candidate.find(" (", start); open != std::string::npos;
       open = candidate.find(" (", open + 1)) {
    const std::size_t close = candidate.find(')', open + 2);
    if (close == std::string::npos) return false;
    const std::string digits = candidate.substr(open + 2, close - open - 2);
    // std::to_string writes no leading zero, so "(02)" is never a counter, and n = 0 adds none.
    // Nine digits at most keep the value within what stoul and unsigned can hold.
    if (digits.empty() || digits.size() > 9 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (numbered_received_path(path, static_cast<unsigned>(std::stoul(digits))) == candidate) return true;
  }
  return false;
}

namespace {

// The bound is exclusive: the path itself and the numbers 1 to 9999 make 10000 candidates.
constexpr unsigned kMaxNumber = 10000;
// Names remembered with their last number; forgotten all at once beyond this.
constexpr std::size_t kRememberedNames = 4096;

// lstat does not follow links, so a dangling link counts as something there. So does a failure
// other than ENOENT, such as a denied permission; a missing folder reads as nothing there.
bool nothing_at(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string next_free_received_path(free_name_search& search, const std::string& path) {
  auto is_free = [&](unsigned n) {
    const std::string candidate = numbered_received_path(path, n);
    return search.handed.count(candidate) == 0 && nothing_at(candidate);
  };
  auto take = [&](unsigned n) {
    const std::string candidate = numbered_received_path(path, n);
    // Recorded at once, so asking again before the file exists gives a different name.
    search.handed.insert(candidate);
    if (n > 0) {
      if (search.last_taken.size() >= kRememberedNames && search.last_taken.count(path) == 0) {
        // Forgetting the numbers costs only repeated probes from 1 on; handed is kept, so no name
        // is given out twice.
        search.last_taken.clear();
      }
      search.last_taken[path] = n;
    }
    return candidate;
  };
  if (is_free(0)) return take(0);
  // Many files of one name go one after another, without asking again for every
  // number already taken.
  const unsigned last = search.last_taken.count(path) ? search.last_taken[path] : 0;
  // If 7 was the last number taken, this tries 8 to 9999, and the loop after it returns to 1 to 7
  // for names that have become free.
  for (unsigned n = last + 1; n < kMaxNumber; ++n) {
    if (is_free(n)) return take(n);
  }
  for (unsigned n = 1; n <= last && n < kMaxNumber; ++n) {
    if (is_free(n)) return take(n);
  }
  std::cout << "no free name beside " << path << std::endl;
  return "";
}

}  // namespace quorlin
