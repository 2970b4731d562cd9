#include "store/downloads.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include <SQLiteCpp/VariadicBind.h>

#include "foundation/text.h"
#include "foundation/time_random.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/settings.h"
#include "store/transfer_progress.h"

namespace quorlin {
namespace database {

namespace {

// True when a regular file of exactly size bytes stands at path.
bool stands_whole(const std::string& path, const std::string& size) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == string_utils::to_u64(size);
}

}  // namespace

std::vector<Json> create_download(const std::string& account, const std::string& download_id,
                                  const std::string& sender, const std::string& receiver,
                                  const std::vector<Json>& files) {
  trace("create download");
  std::vector<Json> left_behind;
  // Read before the store lock: the settings lock comes first.
  const std::string status = settings::automatic_downloads() ? "queued" : "";
  std::lock_guard<std::mutex> lock(mutex_db);
  {
    PooledConnection conn;
    // Files, their status and the download in one transaction: a reader (or a stop)
    // never sees files without their status, which would never be fetched.
    StoreTransaction stored(*conn);
    // A sender offers again whatever it got no reply for: a file already queued (or
    // running), arrived, complete or stopped by the user keeps its state and its
    // bytes; only a file that failed, or was never queued, is stored anew.
    SQLite::Statement insert(
        *conn,
        "insert into files_to_receive (id, filename, filesize, sender, date_created, date_updated, fileurl, "
        "download_id, status) values(?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7, ?8) "
        "on conflict(id) do update set filename = excluded.filename, filesize = excluded.filesize, "
        "sender = excluded.sender, date_created = excluded.date_created, date_updated = excluded.date_updated, "
        "fileurl = excluded.fileurl, download_id = excluded.download_id, status = excluded.status, "
        "bytes_transferred = 0, sent = '', "
        "received_path = case when files_to_receive.sender = excluded.sender then files_to_receive.received_path "
        "else '' end "
        "where files_to_receive.status in ('', 'error');");
    // A file stored anew under another name or from another sender starts over
    // elsewhere: what it gathered under its old name is no longer its own.
    SQLite::Statement replaced(*conn,
                               "select id, filename from files_to_receive where id = ?1 and status in ('', 'error') "
                               "and (filename != ?2 or sender != ?3)");
    // A file received and reported is reported again: the sender offers it again
    // only when it lost what the report told it (its files were sent again).
    SQLite::Statement report_again(*conn,
                                   "update files_to_receive set status = 'complete' where id = ? and sender = ? "
                                   "and status = 'complete_sent'");
    // A folder sent again within the hour keeps its id, and a file of it that changed
    // comes under a new id with the name it had: the row of what the name held before
    // goes, so that the folder lists the file once. Only a name inside a folder is
    // the same file by its name alone: two files picked from different places may
    // share one, and both stay.
    std::set<std::string> offered_ids;
    for (const auto& file : files) offered_ids.insert(json::get_string(file, "id"));
    SQLite::Statement earlier(*conn,
                              "select id, filename from files_to_receive where download_id = ?1 and sender = ?2 "
                              "and filename = ?3 and id <> ?4 and instr(?3, '/') > 0");
    SQLite::Statement forget(*conn, "delete from files_to_receive where id = ?");
    for (const auto& file : files) {
      SQLite::bind(earlier, download_id, sender, json::get_string(file, "filename"), json::get_string(file, "id"));
      for (Json& row : read_objects(earlier, {"id", "filename"})) {
        if (offered_ids.count(json::get_string(row, "id"))) continue;
        forget.bind(1, json::get_string(row, "id"));
        exec_and_reset(forget);
        left_behind.push_back(std::move(row));
      }
      earlier.reset();
    }
    // ...but only while it still stands where it was put, whole: one deleted or
    // changed since is fetched again as a new file, into a free name.
    SQLite::Statement received(*conn,
                               "select received_path, fileurl from files_to_receive where id = ? and sender = ? "
                               "and status in ('complete', 'complete_sent')");
    SQLite::Statement fetch_again(*conn,
                                  "update files_to_receive set status = '', received_path = '' where id = ?");
    for (const auto& file : files) {
      SQLite::bind(received, json::get_string(file, "id"), sender);
      const std::vector<Json> was_received = read_objects(received, {"received_path", "fileurl"});
      received.reset();
      if (!was_received.empty()) {
        const std::string& recorded = json::get_string(was_received.front(), "received_path");
        const std::string& path = recorded.empty() ? json::get_string(was_received.front(), "fileurl") : recorded;
        if (!stands_whole(path, json::get_string(file, "filesize"))) {
          SQLite::bind(fetch_again, json::get_string(file, "id"));
          exec_and_reset(fetch_again);
        }
      }
      SQLite::bind(report_again, json::get_string(file, "id"), sender);
      exec_and_reset(report_again);
      SQLite::bind(replaced, json::get_string(file, "id"), json::get_string(file, "filename"), sender);
      for (Json& row : read_objects(replaced, {"id", "filename"})) left_behind.push_back(std::move(row));
      replaced.reset();
      const std::string now = std::to_string(milliseconds_since_epoch());
      SQLite::bind(insert, json::get_string(file, "id"), json::get_string(file, "filename"),
                   json::get_string(file, "filesize"), sender, now, json::get_string(file, "fileurl"),
                   download_id, status);
      exec_and_reset(insert);
    }

    const std::string now = std::to_string(milliseconds_since_epoch());
    SQLite::Statement download(*conn,
                               "insert or replace into downloads (id, sender, receiver, sent, date_created, "
                               "date_updated, account) values(?, ?, ?, ?, ?, ?, ?);");
    SQLite::bind(download, download_id, sender, receiver, "1", now, now, account);
    download.exec();
    stored.end();
  }
  // Still under the store lock, so the engine's next pick sees the whole download.
  wake_download_engine();
  return left_behind;
}

void change_status_file_to_receive(const std::string& file_id, const std::string& download_id,
                                   const std::string& status) {
  trace("change status file to receive");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  CachedStatement update(conn, "update files_to_receive set status = ? where id = ? and download_id = ?");
  SQLite::bind(*update, status, file_id, download_id);
  update->exec();
}

void change_status_files_to_receive(const std::string& status, const std::vector<Json>& files) {
  trace("change status files to receive 2");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  StoreTransaction transaction(*conn);
  SQLite::Statement update(*conn, status == "queued"
                                      ? "update files_to_receive set status = ?, bytes_transferred = 0 where id = ?"
                                      : "update files_to_receive set status = ? where id = ?");
  for (const auto& file : files) {
    SQLite::bind(update, status, json::get_string(file, "id"));
    exec_and_reset(update);
  }
  transaction.end();
}

void change_status_files_to_receive(const std::string& download_id, const std::string& status) {
  trace("change status files to receive 3");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  // Counts stay: what a file gathered stays in its temporary file, which its next
  // transfer resumes, and a file that stands whole is found in place again; until
  // then the transfer tells what it holds, not nothing.
  SQLite::Statement update(*conn, "update files_to_receive set status = ? where download_id = ?");
  SQLite::bind(update, status, download_id);
  update.exec();
}

void stop_files_to_receive(const std::string& download_id) {
  trace("stop files to receive");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  SQLite::Statement update(*conn,
                           "update files_to_receive set status = 'stopped' where download_id = ? "
                           "and status not in ('arrived', 'complete', 'complete_sent')");
  update.bind(1, download_id);
  update.exec();
}

std::vector<Json> get_files_to_receive_with_status(const std::string& sender, const std::string& status,
                                                   int limit) {
  trace("get files to receive with status");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  CachedStatement query(conn,
                        "select id, bytes_transferred, filesize, download_id from files_to_receive where sender "
                        "= ? and status = ? order by date_created desc, id desc limit ?");
  SQLite::bind(*query, sender, status, limit);
  return read_objects(*query, {"id", "bytes_transferred", "filesize", "chat_id"});
}

// Among files stored in the same millisecond the first stored wins; a replaced
// row has a new rowid, so it counts as stored at its replacement.
Json next_file_from_download_queue(const std::string& sender) {
  auto found = next_files_from_download_queue(sender, 1);
  return found.empty() ? Json() : found.front();
}

std::vector<Json> next_files_from_download_queue(const std::string& sender, int limit, int offset) {
  trace("next file from download queue");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  CachedStatement query(conn,
                        "select id, download_id from files_to_receive where status = 'queued' and sender = ? "
                        "order by date_updated desc, rowid asc limit ? offset ?");
  SQLite::bind(*query, sender, limit, offset);
  return read_objects(*query, {"file_id", "download_id"});
}

std::vector<Json> files_in_download(const std::string& download_id, int page, int page_size) {
  trace("files in download");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  SQLite::Statement query(*conn,
                          "select id, fileurl from files_to_receive where download_id = ? order by date_created "
                          "asc, id asc limit ? offset ? ;");
  SQLite::bind(query, download_id, page_size, page_offset(page, page_size));
  return read_objects(query, {"id", "fileurl"});
}

std::vector<Json> delete_download(const std::string& download_id) {
  trace("deleting download " + download_id);
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  SQLite::Statement unfinished(*conn, "select id, filename from files_to_receive where download_id = ?");
  unfinished.bind(1, download_id);
  std::vector<Json> left = read_objects(unfinished, {"id", "filename"});
  delete_with_id(*conn,
                 {"delete from files_to_receive where download_id = ? ", "delete from downloads where id = ? ",
                  "delete from chats where id = ? "},
                 download_id);
  return left;
}

namespace {

// One file's received count, through update, whose values are the count and the id.
void store_received_count(const std::string& label, const char* update_sql, const std::string& file_id,
                          uint64_t bytes) {
  trace(label);
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  received_count_changing(*conn, file_id, bytes);
  CachedStatement update(conn, update_sql);
  SQLite::bind(*update, std::to_string(bytes), file_id);
  update->exec();
}

}  // namespace

void update_bytes_transferred_file_to_receive(const std::string& file_id, uint64_t bytes) {
  store_received_count("update bytes transferred file to receive",
                       "update files_to_receive set bytes_transferred = ? where id = ? ", file_id, bytes);
}

void mark_file_to_receive_arrived(const std::string& file_id, uint64_t bytes) {
  store_received_count("mark file to receive arrived",
                       "update files_to_receive set bytes_transferred = ?, status = 'arrived' where id = ? ",
                       file_id, bytes);
}

int requeue_arrived_files_to_receive() {
  trace("requeue arrived files to receive");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  return conn->exec("update files_to_receive set status = 'queued' where status = 'arrived'");
}

Json get_file_to_receive(const std::string& file_id) {
  trace("get file to receive " + file_id);
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  CachedStatement query(
      conn, "select id, filename, filesize, sender, fileurl, received_path from files_to_receive where id = ? ");
  query->bind(1, file_id);
  auto found = read_objects(*query, {"id", "filename", "filesize", "sender", "fileurl", "received_path"});
  return found.empty() ? Json() : found.front();
}

namespace {

// Runs update, with a file's "path" and "id" bound as ?1 and ?2, for each file in one transaction.
void update_each_file_path(const char* label, const char* update_sql, const std::vector<Json>& files) {
  trace(label);
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  StoreTransaction transaction(*conn);
  SQLite::Statement update(*conn, update_sql);
  for (const auto& file : files) {
    SQLite::bind(update, json::get_string(file, "path"), json::get_string(file, "id"));
    exec_and_reset(update);
  }
  transaction.end();
}

}  // namespace

void record_files_received(const std::vector<Json>& files) {
  update_each_file_path(
      "record files received",
      "update files_to_receive set status = 'complete', fileurl = ?1, received_path = ?1 where id = ?2", files);
}

void record_received_paths(const std::vector<Json>& files) {
  update_each_file_path("record received paths", "update files_to_receive set received_path = ?1 where id = ?2",
                        files);
}

}  // namespace database
}  // namespace quorlin
