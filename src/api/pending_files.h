#pragma once
// Files and folders gathered before a peer is chosen: listing, adding and
// clearing them, and sending them to the chosen peers. Local callers only.

#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace api {

// "/clear_pending_files": empties the list.
std::string clear_pending_files(Json msg, std::string caller);

// "/pending_files_updated": adds the texts of "files" as pending files (a path
// already pending keeps its entry). No event goes to the page.
std::string pending_files_updated(Json msg, std::string caller);

// "/get_pending_files": {"files": [{"is_folder": 0 or 1, "path"}, ...], "status": "success"}.
std::string get_pending_files(Json msg, std::string caller);

// "/upload_pending_files": answers at once; a thread of its own then takes the
// whole list, hands each folder to the folder sender once per peer of
// "selected_peers", and posts the files to each of those peers as one upload
// through "/create_upload" (none when only folders were pending). The same files
// to the same peer within one clock hour make the same upload.
std::string upload_pending_files(Json msg, std::string caller);

}  // namespace api
}  // namespace quorlin
