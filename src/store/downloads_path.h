#pragma once
// Where a received file is written: the folder for its kind (or the folder the
// user chose) and the name a peer offered, reduced so that it stays inside that folder.

#include <string>

namespace quorlin {
namespace platform {

// The full local path for a file offered under `filename` (a plain name, or a
// relative path with "/" between sub-folders). The folder is the configured
// downloads folder when one is set; otherwise Documents for a name with "/" or
// "\" and for unknown kinds, Pictures, Music or Movies for images, audio and
// video. The name keeps only its ordinary "/"-separated components (no empty,
// "." or ".." ones), so the result always lies inside the folder; a name with
// no such component gives "" (no path). Nothing on the disk is looked at or made:
// a folder the user removed stays away until a file is written into it, and
// whoever writes the file makes its folders.
std::string downloads_path_for_file(const std::string& filename);

// The name without ":" characters and "../" sequences.
std::string transform_to_valid_filename(const std::string& name);

}  // namespace platform
}  // namespace quorlin
