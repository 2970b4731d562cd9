#pragma once
// Incoming transfers for the device's own user (queue again, stop, describe, list)
// and, on the sending device, the receiver's notice that files have arrived.
// "/completed_downloads" is open to peers; the others serve local callers only.

#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace api {

// "/create_download": hands chat creation a download chat of "id", "sender",
// "receiver" and the list "files"; answers as chat creation does.
std::string create_download(Json msg, std::string caller);

// "/download_file": queues the file "file_id" of "download_id" again (it resumes)
// and wakes the download engine.
std::string download_file(Json msg, std::string caller);

// "/download_files": queues every file of "download_id" again from its start and
// forgets a pending stop of that download; the engine takes them at its next turn.
std::string download_files(Json msg, std::string caller);

// "/stop_download": marks every file of the download "id" that has not arrived whole
// stopped and ends its running transfer at the next received bytes.
std::string stop_download(Json msg, std::string caller);

// "/info_file": the chat_file_record of the file "id" of kind "type" ("upload" or
// "download"), or null.
std::string info_file(Json msg, std::string caller);

// "/get_new_downloads": the newest downloads (at most 100) that device "peer"
// offered, those after "start" (decimal text) when it is not 0.
std::string get_new_downloads(Json msg, std::string caller);

// "/completed_downloads": answers success at once; one worker, in arrival order,
// then records each listed file ("id") that was sent to the device whose session is
// at the caller's address as fully sent, and tells the page "download_completed"
// (with that receiver as "device") once per upload of those files. Other files
// change nothing, as unknown ones. A peer without a session is first asked who it
// is, as the first file's receiver, for a short while (net/ping_back.h). Refused
// with an error reply, which its sender keeps and sends again: "unknown_sender" when
// no device is confirmed at the caller's address, "busy" when a few notices wait
// already, "too_many_files" for more than 1000 files (or more than 1 MB of text,
// refused unparsed).
std::string completed_downloads(std::string body, std::string caller);

// Waits until every "/completed_downloads" notice accepted so far is recorded; for
// the stop, once the servers no longer take requests.
void finish_accepted_notices();

}  // namespace api
}  // namespace quorlin
