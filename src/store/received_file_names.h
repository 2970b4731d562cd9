#pragma once
// The one gate through which a file name that a peer or a caller supplies becomes a
// local path: the final, temporary and backup paths of a received file all pass it.

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace quorlin {

// The most bytes one component of a path may have on the file systems we write to.
constexpr std::size_t max_name_bytes = 255;

// The name with every character that would make it lie about itself or carry
// control codes replaced by "_": bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), zero-width characters (U+200B-U+200D, U+2060,
// U+FEFF) and control characters (below U+0020, U+007F-U+009F). Read as UTF-8
// code points; bytes that form no valid sequence are kept as they are (they can
// form none of these characters).
std::string clean_received_name(const std::string& name);

// False for a name that is empty, starts with "/", holds a ".." component (between
// separators or at either end), or holds a character that clean_received_name replaces.
bool is_acceptable_received_name(const std::string& name);

// The path resolved lexically: "." components and empty ones dropped, each ".."
// taking away the component before it (never above the root of an absolute path).
std::string lexically_normal(const std::string& path);

// How many hexadecimal digits of a file id's digest a temporary name holds.
constexpr std::size_t temporary_digest_length = 32;
// The mark that makes a name a temporary file's: "." + digest + ".tmp", where digest
// is temporary_digest_length lowercase hexadecimal digits.
std::string temporary_name_mark(const std::string& digest);
// True when the name's last component holds a temporary name mark, at its end or
// before a ".": the form of a temporary file's name, which no received file takes.
bool has_temporary_form(const std::string& name);

// The name as a file system can hold it and as no temporary file is named: every
// component longer than max_name_bytes is cut to it between characters, the last
// one keeping its extension (when that leaves room for some of the name), and a
// last component in the temporary form has the "." before each "tmp" of its marks
// turned into "_". Other names are given back as they are.
std::string fitted_received_name(const std::string& name);

// The downloads path for an acceptable name (it may hold "/" sub-folders), made of
// fitted_received_name(name), checked to be the folder chosen for it followed by that
// name's own components, so that it lies strictly inside that folder; "" when the
// name is refused or names nothing below the folder. Nothing is made on the disk.
// This is where a received file goes.
std::string received_file_path(const std::string& name);
// The same for the name of a temporary file (download_temp_name), taken as it is.
std::string received_temp_path(const std::string& temp_name);

// The n-th free-name candidate for a received file at path, in the desktop's form:
// " (n)" before the extension of its last component ("invoice (2).pdf", "README (1)",
// ".profile (1)"); n = 0 gives path itself. The result stays in path's folder, and a
// last component that " (n)" would take past max_name_bytes loses characters from
// the end of its name before the extension (the end of the whole name when the
// extension leaves no room).
std::string numbered_received_path(const std::string& path, unsigned n);
// True when candidate is numbered_received_path(path, n) for some n (0 included).
bool is_numbered_received_path(const std::string& candidate, const std::string& path);

// One search for free names beside received files: the names it handed out that
// may not stand in the folder yet, and for each wanted path the last number taken.
struct free_name_search {
  std::set<std::string> handed;
  std::map<std::string, unsigned> last_taken;
};
// The first candidate for a file wanted at path (numbered_received_path) at which
// nothing stands and that the search has not handed out: path itself, else "(n)"
// from the last number the search took for path on, then those below it. "" when
// none of the first 10000 is free.
std::string next_free_received_path(free_name_search& search, const std::string& path);

}  // namespace quorlin
