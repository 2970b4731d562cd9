#pragma once
// Outgoing transfers: one uploads row per upload and one files_to_send row per
// file. A file's `sent` is "" when stored, "1" once an offer listing it was
// accepted, "0" when the upload is to be sent again; anything but "1" is unsent.
//
// Every operation holds the store lock for its whole run; store failures reach
// the caller as SQLite::Exception. Ids that name no row are no failure.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace quorlin {
namespace database {

// Stores (or replaces) the upload's row and one row per file object, whose
// string members "id", "filename", "fileurl" and "filesize" are read (missing or
// non-string members read as ""). A file id stored again keeps its row as it is
// when it was offered, accepted and sent whole in this upload to this receiver
// at this size; otherwise it starts over: sent "", bytes_transferred 0, status "".
// A file of the upload of the same filename at the same non-empty fileurl but of
// another size (the file changed) is removed. Other files of the upload keep their state.
// A failure on the way stores none of the files and no upload row.
void create_upload(const std::string& account, const std::string& upload_id, const std::string& sender,
                   const std::string& receiver, const std::vector<Json>& files);

// The files of an upload too long to hold at once: called once, it hands each file
// object in turn to take.
using file_source = std::function<void(const std::function<void(const Json& file)>& take)>;

// The same for files read from source while they are stored, each let go once
// stored; a failure, of the store or thrown by source, leaves none of them either.
void create_upload(const std::string& account, const std::string& upload_id, const std::string& sender,
                   const std::string& receiver, const file_source& source);

// Removes the upload's row, its files and the chat with the same id.
void delete_upload(const std::string& upload_id);

// Marks each file as part of an accepted offer. Always true.
bool mark_files_to_send_as_sent(const std::vector<std::string>& file_ids);

// At most 1000 of the upload's files not yet offered, oldest first, each as
// {"filename", "filesize", "id"}.
std::vector<Json> get_recent_unsent_files_to_send(const std::string& upload_id);

// Records how many bytes of a file were sent; a file that moves is not stopped.
void update_bytes_transferred_file_to_send(const std::string& file_id, uint64_t bytes);

// Records how many bytes of a file were sent when a stop cut its transfer, and that it was stopped.
void mark_file_to_send_stopped(const std::string& file_id, uint64_t bytes);

// Sets bytes_transferred to the stored size for each object's "id" that names a
// file sent to receiver; other ids change nothing. Returns the upload ids of the
// files recorded, each once, in ascending order.
std::vector<std::string> mark_as_completed_files_to_send(const std::vector<Json>& files,
                                                         const std::string& receiver);

// {"filename", "filesize", "fileurl", "id", "receiver", "upload_id"}, or null when
// no file has the id. The file server serves a file only to a request that names its upload.
Json get_file_to_send(const std::string& file_id);

// One page of the upload's files, oldest first (equal times by id), each as {"fileurl", "id"}.
std::vector<Json> files_in_upload(const std::string& upload_id, int page, int page_size);

}  // namespace database
}  // namespace quorlin
