#pragma once
// The temporary files of downloads: the name each file id's bytes are gathered
// under beside the final file, and their removal once no download can continue them.

#include <string>
#include <vector>

#include "foundation/json.h"

namespace quorlin {

// What the temporary name ends with, so that it resolves into the final name's
// folder (chosen by the type that the name's end reads as): the text after the last
// "." of the name's last component; for a name without one (a leading "." starts no
// extension) the word a type is read from when it names a known type ("png"), else "".
std::string download_extension(const std::string& name);
// name + "." + a digest of file_id + ".tmp" + "." and the extension when there is
// one: each file id has a temporary file of its own, so two offers of one name never
// mix their bytes. A last component that would pass max_name_bytes keeps fewer
// characters of the name (never the digest), and an extension too long to name a
// type is left off, so every name that can be received has a temporary one. No
// received file ever takes this form (received_file_path shifts such a name), so
// whatever stands under it is a temporary file.
std::string download_temp_name(const std::string& name, const std::string& file_id);

// Removes the temporary files of these files to receive, {"filename", "id"}, which no
// download will continue (their transfer was deleted or purged). Only a regular file
// under a file id's own temporary name goes: never a link, a folder or any other file,
// and nothing is made (a folder the user removed since stays away).
void remove_temp_files(const std::vector<Json>& files);

}  // namespace quorlin
