#pragma once
// What the progress events of a moving file say about the rest of its transfer.

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/json.h"

namespace SQLite {
class Database;
}

namespace quorlin {
namespace database {

// {"bytes_transferred": bytes of the transfer's other files, "number_of_files":
// files of the transfer, "size_of_files": their total size}, all decimal text;
// a sum over no rows is "". Read under one hold of the store lock, so the three
// describe one state. Store failures reach the caller.
Json info_of_other_files_in_download(const std::string& download_id, const std::string& file_id);
Json info_of_other_files_in_upload(const std::string& upload_id, const std::string& file_id);

// The same, but the transfer's totals may be as old as max_age_ms: they are read
// once for the many files of one transfer, while the moving file's own bytes are
// read each time. For the progress events of the files as they move.
Json recent_info_of_other_files_in_download(const std::string& download_id, const std::string& file_id,
                                            std::uint64_t max_age_ms);
Json recent_info_of_other_files_in_upload(const std::string& upload_id, const std::string& file_id,
                                          std::uint64_t max_age_ms);

// For the store's writers of one file's count, with the store lock held, just before
// the file's bytes_transferred becomes bytes (nullopt: its size). Totals remembered
// for its transfer take the change, so a file that arrives counts among the others
// at once, however recently they were read.
void received_count_changing(SQLite::Database& conn, const std::string& file_id, std::uint64_t bytes);
void sent_count_changing(SQLite::Database& conn, const std::string& file_id, std::optional<std::uint64_t> bytes);

// Forgets every total remembered: they belong to the store they were read from, and
// a store opened afresh may hold other transfers under the same ids. With the store
// lock held, as the store closes.
void forget_remembered_totals();

}  // namespace database
}  // namespace quorlin
