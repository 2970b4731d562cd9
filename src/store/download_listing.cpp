/*
 * Builds a nested listing from two prepared statements on one pooled connection: the first reads
 * the download rows, the second runs once per row and its result becomes that row's "files".
 */
#include "store/download_listing.h"

#include <limits>
#include <mutex>

#include "store/db.h"
#include "store/rows.h"

namespace quorlin {
namespace database {

std::vector<Json> get_new_downloads(const std::string& sender, uint64_t start) {
  trace("get new downloads");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  std::string sql = "select id, sender, receiver, date_created, date_updated, account from downloads where sender = ? ";
  if (start != 0) sql += " and (date_created > ?) ";
  sql += "   order by date_created desc limit 100";
  SQLite::Statement query(*conn, sql);
  query.bind(1, sender);
  // The second placeholder exists only under this same condition. SQLite integers are signed
  // 64-bit, so a start of 2^63 is held at 9223372036854775807 instead of wrapping to a negative
  // number.
  if (start != 0) {
    const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    query.bind(2, static_cast<int64_t>(start < largest ? start : largest));
  }
  std::vector<Json> downloads =
      read_objects(query, {"id", "sender", "receiver", "date_created", "date_updated", "account"});

  SQLite::Statement files(*conn,
                          "select id, filename, filesize, sender from files_to_receive where download_id = ? "
                          "order by id asc");
  for (auto& download : downloads) {
    files.bind(1, json::get_string(download, "id"));
    download["files"] = read_objects(files, {"id", "filename", "filesize", "sender"});
    // A statement that has been stepped must be reset before the next id can be bound.
    files.reset();
    files.clearBindings();
  }
  return downloads;
}

}  // namespace database
}  // namespace quorlin
