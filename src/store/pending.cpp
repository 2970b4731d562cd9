/*
 * Maintains the pending_files table, whose rows are added path by path, listed, and deleted all
 * together. Each public function locks mutex_db itself, and that mutex is not recursive, so none
 * may be called by a thread already holding it. The select helper takes no lock, which lets the
 * plain listing and the emptying one share it inside their own.
 */
#include "store/pending.h"

#include <mutex>

#include "store/db.h"
#include "store/rows.h"

namespace quorlin {
namespace database {

void add_pending_files(const std::vector<std::string>& paths) {
  trace("add pending files");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  StoreTransaction transaction(*conn);
  // A path already stored with is_folder 1 keeps that 1, because its insert is skipped and not
  // turned into an update.
  SQLite::Statement insert(*conn, "insert or ignore into pending_files (id, is_folder) values(?, 0);");
  for (const auto& path : paths) {
    insert.bind(1, path);
    exec_and_reset(insert);
  }
  transaction.end();
}

void add_pending_folder(const std::string& path) {
  trace("add pending folder");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  SQLite::Statement insert(*conn, "insert or ignore into pending_files (id, is_folder) values(?, 1);");
  insert.bind(1, path);
  insert.exec();
}

void clear_pending_files() {
  trace("clear pending files");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  conn->exec("delete from pending_files where 1");
}

namespace {

std::vector<Json> select_pending_files(SQLite::Database& conn) {
  SQLite::Statement query(conn, "select id, is_folder from pending_files where 1");
  std::vector<Json> result;
  while (query.executeStep()) {
    Json entry = Json::object();
    entry["path"] = query.getColumn(0).getString();
    entry["is_folder"] = query.getColumn(1).getInt();
    result.push_back(entry);
  }
  return result;
}

}  // namespace

std::vector<Json> get_pending_files() {
  trace("get pending files");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  return select_pending_files(*conn);
}

std::vector<Json> take_pending_files() {
  trace("take pending files");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  StoreTransaction transaction(*conn);
  std::vector<Json> taken = select_pending_files(*conn);
  // This deletes every row, not just those selected above, so both statements must stay under one
  // lock.
  conn->exec("delete from pending_files where 1");
  transaction.end();
  return taken;
}

}  // namespace database
}  // namespace quorlin
