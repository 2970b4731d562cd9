#pragma once
// Files and folders the user gathered for sending before choosing the peers.
// The list lives in the store, so it survives a restart; only clear_pending_files empties it.

#include <string>
#include <vector>

#include "foundation/json.h"

namespace quorlin {
namespace database {

// Adds each path as a file (is_folder 0) in one transaction. A path already on
// the list keeps its entry and its place. Store failures reach the caller.
void add_pending_files(const std::vector<std::string>& paths);
// Adds one path as a folder (is_folder 1); a path already on the list keeps its entry.
void add_pending_folder(const std::string& path);
// Empties the list.
void clear_pending_files();
// The list in the order the paths were first added, each as
// {"is_folder": 0 or 1 (a number), "path": text}.
std::vector<Json> get_pending_files();
// The list as get_pending_files gives it, emptied in the same hold of the store
// lock: a path added meanwhile is either taken or stays for the next taker.
std::vector<Json> take_pending_files();

}  // namespace database
}  // namespace quorlin
