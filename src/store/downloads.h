#pragma once
// Incoming transfers: one downloads row per transfer (its id is the sender's
// upload id) and one files_to_receive row per offered file, whose status says
// where the file stands: "" (stored, not queued), "queued" (waiting for the
// download engine, the only status it picks), "arrived" (every byte is in its
// temporary file, waiting for the engine to make it durable with its batch),
// "complete", "complete_sent", "error", "stopped". Status texts are stored as given.
//
// Every operation holds the store lock for its whole run; store failures reach
// the caller as SQLite::Exception. Ids that name no row are no failure.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/hook.h"
#include "foundation/json.h"

namespace quorlin {
namespace database {

// Wakes the download engine, handed over at start-up; create_download calls it
// under the store lock once the download is stored.
inline hook<void()> wake_download_engine{"the download engine's wake-up"};

// Stores one row per offered file, whose string members "id", "filename",
// "filesize" and "fileurl" are read ("" when missing or not a string), then the
// download's row; then wakes the download engine. A new file is queued. A file id
// stored again never moves backwards: one that is queued (or running), arrived,
// complete, complete_sent or stopped keeps its row as it is; one that failed
// ("error") or was never queued is stored anew and starts over (bytes 0, queued),
// except that where this device put it, if it arrived, is kept when the sender is
// the same, so that a repeated offer of a file that did arrive is recognised. A
// complete or reported (complete_sent) file of the same sender offered again is
// reported again ("complete") while a regular file of the announced size stands at
// the place recorded for it; one that is gone or changed is stored anew as a new
// file (bytes 0, no recorded place), so that it is fetched again.
// A file of a folder (its name holds a "/") of this download and sender that is not
// offered under its name any more, because another id now comes under it (it changed
// and was sent again), is removed.
// Returns the files stored anew under another name or from another sender, and the
// files removed, with their earlier name, {"filename", "id"}: a temporary file they
// left under that name can never be continued.
std::vector<Json> create_download(const std::string& account, const std::string& download_id,
                                  const std::string& sender, const std::string& receiver,
                                  const std::vector<Json>& files);

// Sets the status of the file with that id in that download; progress is kept.
void change_status_file_to_receive(const std::string& file_id, const std::string& download_id,
                                   const std::string& status);
// Sets the status of each file named by an object's "id"; "queued" also resets its progress.
void change_status_files_to_receive(const std::string& status, const std::vector<Json>& files);
// Sets the status of every file of the download; their progress is kept.
void change_status_files_to_receive(const std::string& download_id, const std::string& status);
// The person's stop of a download: every file of it "stopped", except those whose
// every byte has arrived (arrived, complete, complete_sent), which go on to be put
// in place and reported. Progress is kept.
void stop_files_to_receive(const std::string& download_id);

// At most `limit` of the sender's files with that status, newest first, each as
// {"bytes_transferred", "chat_id" (the download id), "filesize", "id"}.
std::vector<Json> get_files_to_receive_with_status(const std::string& sender, const std::string& status,
                                                   int limit);

// The sender's queued file to fetch next, {"download_id", "file_id"}: the one most
// recently stored, or stored anew by a repeated offer (queueing it again through
// the engine does not count); of those stored in the same millisecond, the one whose
// row was made first. Null when the sender has no queued file.
Json next_file_from_download_queue(const std::string& sender);
// `limit` of the sender's queued files in the same order, from the `offset`-th on
// (0 for the first), each as {"download_id", "file_id"}.
std::vector<Json> next_files_from_download_queue(const std::string& sender, int limit, int offset = 0);

// One page of the download's files, first stored first (equal times by id),
// each as {"fileurl", "id"}.
std::vector<Json> files_in_download(const std::string& download_id, int page, int page_size);

// Removes the download's row, its files and the chat with the same id. Returns every
// removed file, {"filename", "id"}: a temporary file that any of them left can never
// be continued.
std::vector<Json> delete_download(const std::string& download_id);

// Records how many bytes of a file have arrived (stored as given).
void update_bytes_transferred_file_to_receive(const std::string& file_id, uint64_t bytes);

// Records that every byte of the file has arrived: its count and the status
// "arrived", so that the engine's next pick passes it by without reading it.
void mark_file_to_receive_arrived(const std::string& file_id, uint64_t bytes);

// Queues again every file left "arrived" (its count kept): after a stop or a crash
// nothing says its bytes reached the disk, so the engine looks at it once more,
// resuming from its temporary file or finding it in place. How many.
int requeue_arrived_files_to_receive();

// {"fileurl", "filename", "filesize", "id", "received_path", "sender"}, or null
// when no file has the id; "received_path" is where this device put the file when
// it arrived, or was about to put it ("" when it never got that far).
Json get_file_to_receive(const std::string& file_id);

// Records each file {"id", "path"} "complete" at that full path, the path the
// store then reports for it, in one transaction.
void record_files_received(const std::vector<Json>& files);

// Records for each file {"id", "path"} the full path it is about to be renamed to,
// in one transaction, its status unchanged: "received_path" then names it, so that
// a file found there once its temporary file is gone is known as this one even when
// its completion was never recorded.
void record_received_paths(const std::vector<Json>& files);

}  // namespace database
}  // namespace quorlin
