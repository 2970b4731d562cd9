#pragma once
// Sending a whole folder to one peer as one upload: its files are walked on a
// thread of their own and posted to "/create_upload" in batches.

#include <cstdint>
#include <functional>
#include <string>

namespace quorlin {
namespace platform {

// Returns once a thread has started that offers every file below folder (UTF-8;
// hidden entries left out, symbolic links to folders not entered) to receiver as
// one upload: batches of at most 1000 file entries posted to "/create_upload"
// through the dispatcher with the caller tag "from_ui", the last batch posted
// even when empty. Each file is named by the folder's name and its path below
// the folder ("Photos/2016/a.jpg"). The page hears "feedback_for_peer" with the
// folder's name and the count of entries walked, at most once a second. Once the
// process is quitting no further batch is posted.
void send_folder(std::string folder, std::string receiver);

namespace folder_sending {

// Files in one "/create_upload" request.
constexpr std::size_t kBatchSize = 1000;

// The upload's id: the digest of the folder's name, ";7", the whole hours since
// the epoch at `now` (milliseconds) and the receiver. Same folder name, same
// receiver, same hour: same upload.
std::string upload_id(const std::string& folder, const std::string& receiver, std::uint64_t now);

// The walk and the posts of one send, on the calling thread; post gets each
// request's JSON text. send_folder runs it on its own thread with the dispatcher.
void walk_and_post(const std::string& folder, const std::string& receiver, const std::string& id,
                   const std::function<void(const std::string& body)>& post);

}  // namespace folder_sending
}  // namespace platform
}  // namespace quorlin
