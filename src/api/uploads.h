#pragma once
// The sending side of transfers as the API offers it: offering files to a peer,
// stopping their serving, and progress reports of a file being sent.

#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace api {

// "/create_upload": an upload_request {"id", "sender", "receiver", "files": [file_entry]}
// becomes an upload chat whose files each get their file id; answers as "/create_chat".
// Its text is read file by file as the files are stored: a request of many thousand
// files is never held parsed whole.
std::string create_upload(std::string body, std::string caller);

// "/stop_upload": {"id": upload id}; the file server cuts the next chunk it serves for
// that upload. {"status": "success"}.
std::string stop_upload(Json msg, std::string caller);

// "/bytes_transferred": {"file_id", "chat_id", "bytes_transferred"}; stores the count
// of a file this device sends and tells the page. {"status": "success"}.
std::string bytes_transferred(Json msg, std::string caller);

}  // namespace api
}  // namespace quorlin
