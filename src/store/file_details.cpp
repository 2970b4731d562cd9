/*
 * Looks up one file of a transfer for the page, and turns a local file's thumbnail into an inline
 * data URI. The lookup chooses one of two tables by kind, reads a single row under the store lock
 * and builds the record once that lock is released. The thumbnail half does not use the store: the
 * platform makes the picture, and that picture is then read whole into memory.
 */
#include "store/file_details.h"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "foundation/base64.h"
#include "platform/platform.h"
#include "store/chat_summary.h"
#include "store/db.h"
#include "store/downloads_path.h"

namespace quorlin {
namespace database {
namespace {

// The lock, connection and statement end with this call, so the caller is left with just the row
// and may then take other locks.
std::optional<TransferFileRow> read_file_row(const char* sql, const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  SQLite::Statement query(*conn, sql);
  query.bind(1, id);
  if (!query.executeStep()) return std::nullopt;
  return read_transfer_file_row(query);
}

}  // namespace

Json info_file(const std::string& id, const std::string& kind) {
  trace("info file");
  std::optional<TransferFileRow> row;
  if (kind == "upload") {
    row = read_file_row(
        "select id, filename, filesize, bytes_transferred, date_created, sent, fileurl, status from files_to_send "
        "where id = ?",
        id);
  } else if (kind == "download") {
    row = read_file_row(
        "select id, filename, filesize, bytes_transferred, date_created, sent, fileurl, status from files_to_receive "
        "where id = ?",
        id);
  }
  if (!row) return Json();
  Json record = chat_file_record(*row, kind);
  // Outside the store lock: the downloads path reads a setting, whose lock comes first.
  if (kind == "download" && row->fileurl.empty()) record["filepath"] = platform::downloads_path_for_file(row->filename);
  return record;
}

std::string filepath_to_thumbnail_data_uri(const std::string& path) {
  trace("file path to thumbnail uri");
  const std::string thumbnail = platform::create_thumbnail(path);
  std::ifstream in(thumbnail, std::ios::binary);
  if (!in) return "";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string content = bytes.str();
  // The encoder is passed a 32-bit length, so larger content is refused before the cast could cut
  // its size short.
  if (content.empty() || content.size() > UINT32_MAX) return "";
  return "data:image/png;base64," +
         string_utils::base64_encode(content.data(), static_cast<std::uint32_t>(content.size()));
}

}  // namespace database
}  // namespace quorlin
