#pragma once
// The incoming transfers one peer sent to this device, with their files.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace quorlin {
namespace database {

// The sender's downloads, newest first and at most 100; when start is not 0,
// only those stored strictly after it (milliseconds since the epoch). Each is
// {"account", "date_created", "date_updated", "files", "id", "receiver", "sender"}
// with "files" the download's files in ascending order of id, each as
// {"filename", "filesize", "id", "sender"}; every member but "files" is text.
// Read under one hold of the store lock; store failures reach the caller.
std::vector<Json> get_new_downloads(const std::string& sender, uint64_t start);

}  // namespace database
}  // namespace quorlin
