#pragma once
// The record by which the page shows one chat: the stored chat row and, for a
// file chat (type "upload" or "download"), a summary of its transfer and, when
// the transfer holds at most 10 files, those files with links to their thumbnails.

#include <string>

#include <SQLiteCpp/Statement.h>

#include "foundation/json.h"
#include "store/db.h"

namespace quorlin {
namespace database {

// Transfers of at most this many files list their files in the chat record.
constexpr int kChatFileListLimit = 10;

// The chat_record of the chat: {"account", "data", "date_created", "date_updated",
// "files", "id", "info", "receiver", "sender", "sent", "type"}. "info" is the
// transfer summary {"bytes_transferred", "maxfilename", "minfilename",
// "number_of_files", "size_of_files", "stopped_files", "type"} of a file chat, else
// null ("stopped_files": how many of its files a stop cut before they were whole
// and that have not moved since; a download's also holds "failed_files": once one
// of its files ended in an error, the number of its files that did not arrive
// whole, begun or not; "0" while none failed; and "queued_files": how many of its
// files are queued, waiting for their turn or for their sender); "files"
// holds its chat_file_records when it has at most 10 files, else nothing. An id
// without a row gives the id asked for and empty members.
//
// Without a connection it takes the store lock, so the caller must not hold it;
// with one, the caller holds the store lock and keeps the connection.
// Store failures reach the caller.
Json chat_info(const std::string& id, const Connection& connection = nullptr);
// The same without any lock; borrows (and gives back) a connection when given none.
Json chat_info_impl(const std::string& id, const Connection& connection);

// One file row of a transfer, read from a query's columns of these names.
struct TransferFileRow {
  std::string id, filename, filesize, date_created, bytes_transferred, sent, fileurl;
  std::string status;  // of a file to receive; of a file to send, "stopped" or ""
};
TransferFileRow read_transfer_file_row(SQLite::Statement& query);

// True when the text after the file name's last "." (the whole name without
// one), in ASCII lower case, is "png", "jpg" or "jpeg".
bool has_image_extension(const std::string& filename);

// A file as the page shows it: {"bytes_transferred", "date_created", "filename",
// "filepath", "filesize", "has_thumbnail" (bool), "id", "sent", "thumbnail",
// "type"}, and its stored "state": for a file to receive "queued", "arrived",
// "complete", "error", "stopped" or "", for a file to send "stopped" or "". type is "upload" or "download" and selects the thumbnail rule: an
// uploaded image of a size above 0 links to the upload thumbnail; a downloaded
// image links to the download thumbnail once a non-empty file stands at its
// path and shows the placeholder picture until then.
Json chat_file_record(const TransferFileRow& row, const std::string& type);

}  // namespace database
}  // namespace quorlin
