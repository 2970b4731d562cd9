#pragma once
// The one gate through which a file name that a peer or a caller supplies becomes a
// local path: the final, temporary and backup paths of a received file all pass it.

#include <string>

namespace quorlin {

// False for a name that is empty, starts with "/", holds a ".." component (between
// separators or at either end), or holds a NUL or another control byte.
bool is_acceptable_received_name(const std::string& name);

// The path resolved lexically: "." components and empty ones dropped, each ".."
// taking away the component before it (never above the root of an absolute path).
std::string lexically_normal(const std::string& path);

// The downloads path for an acceptable name (it may hold "/" sub-folders), checked
// to be the folder chosen for it followed by the name's own components, so that it
// lies strictly inside that folder; "" when the name is refused or names nothing
// below the folder. Missing parent folders are created, as the downloads path rule does.
std::string received_file_path(const std::string& name);

}  // namespace quorlin
