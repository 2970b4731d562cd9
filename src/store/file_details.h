#pragma once
// The details of one file of a transfer, by its id, as the page refreshes it.

#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace database {

// The chat_file_record (see chat_summary.h) of the outgoing (kind "upload") or
// incoming (kind "download") file with that id, whatever the size of its
// transfer; "type" is the kind. An incoming file stored without a path gets the
// downloads path for its name. Null for an unknown id or any other kind.
// Store failures reach the caller.
Json info_file(const std::string& id, const std::string& kind);

// "data:image/png;base64," followed by the Base64 text of the cached thumbnail
// of the file at path; "" when no thumbnail can be made or read. Takes no store lock.
std::string filepath_to_thumbnail_data_uri(const std::string& path);

}  // namespace database
}  // namespace quorlin
