#pragma once
// Sending chosen files to a peer: the file dialog, the upload request made from
// the chosen paths, and the worker that posts it to the API off the GUI thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace quorlin {
namespace shell {

// The upload_request for the paths, in their order, sent by sender to the peer
// `to`: one file_entry per path and the upload id made from the clock hour, the
// chain of the paths' digests and the peer. Raises "feedback_for_peer" with
// "processing files: i/n" at most once a second while it works (now gives the
// time in milliseconds) and "sending files: n" at the end.
Json build_upload_request(const std::vector<std::string>& paths, const std::string& to, const std::string& sender,
                          const std::function<std::uint64_t()>& now);

// One path's file_entry: its name, size, native path and whether it is a folder.
// A path where nothing is gets size "0" and "isDirectory" "0".
Json file_entry(const std::string& path);

// Queues the body for "/create_upload" on the upload worker and returns at once.
// The worker posts bodies one at a time, in order, with the caller tag "from_ui".
void post_upload(std::string body);
// Lets the worker post what it was given, then ends it; later posts are dropped
// (logged). Call before the core stops.
void finish_uploads();

// The file dialog for the peer; the chosen files become an upload (above).
// A cancelled dialog leaves no trace.
void pick_and_send_files(const std::string& to);

}  // namespace shell
}  // namespace quorlin
