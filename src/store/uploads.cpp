/*
 * Keeps the outgoing side of transfers in the uploads and files_to_send tables: storing an upload
 * with its files, offering them, recording bytes sent, and listing or removing them. Each public
 * function that touches the store takes mutex_db before its PooledConnection, and statements come
 * after both, so they are destroyed in reverse order and the lock is released last. Work that
 * spans several rows runs in a StoreTransaction closed by end(). Writers of bytes_transferred for
 * a single file call sent_count_changing first, so that remembered totals follow the table.
 */
#include "store/uploads.h"

#include <mutex>
#include <set>

#include <SQLiteCpp/VariadicBind.h>

#include "foundation/time_random.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/transfer_progress.h"

namespace quorlin {
namespace database {
namespace {

// The files of an upload stored again within the hour come under the same ids: a
// file the receiver already took whole is not offered again, so it keeps its state,
// and every other one starts over.
std::string store_file_statement() {
  // Here files_to_send.x is the stored row and excluded.x the new values. SQLite evaluates every
  // right-hand side against the old row, so assigning filesize does not disturb these comparisons.
  // A row with sent '1' and 10 of 10 bytes keeps its state when stored again at size 10, but goes
  // back to 0 bytes at size 12. A null in the condition also falls to the else branch.
  const std::string taken_whole =
      "(files_to_send.sent = '1' and files_to_send.bytes_transferred = files_to_send.filesize and "
      "files_to_send.filesize = excluded.filesize and files_to_send.upload_id = excluded.upload_id and "
      "files_to_send.receiver = excluded.receiver)";
  return "insert into files_to_send (id, filename, fileurl, filesize, date_created, date_updated, upload_id, "
         "receiver) values(?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7) "
         "on conflict(id) do update set filename = excluded.filename, fileurl = excluded.fileurl, "
         "filesize = excluded.filesize, date_updated = excluded.date_updated, upload_id = excluded.upload_id, "
         "receiver = excluded.receiver, "
         "date_created = case when " + taken_whole + " then files_to_send.date_created else excluded.date_created end, "
         "sent = case when " + taken_whole + " then files_to_send.sent else '' end, "
         "bytes_transferred = case when " + taken_whole + " then files_to_send.bytes_transferred else 0 end, "
         "status = case when " + taken_whole + " then files_to_send.status else '' end;";
}

}  // namespace

void create_upload(const std::string& account, const std::string& upload_id, const std::string& sender,
                   const std::string& receiver, const std::vector<Json>& files) {
  // Capturing files by reference is enough, because the other overload has finished with the
  // source by the time it returns.
  create_upload(account, upload_id, sender, receiver, [&files](const std::function<void(const Json&)>& take) {
    for (const Json& file : files) take(file);
  });
}

void create_upload(const std::string& account, const std::string& upload_id, const std::string& sender,
                   const std::string& receiver, const file_source& source) {
  trace("create upload");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  StoreTransaction transaction(*conn);
  SQLite::Statement insert(*conn, store_file_statement());
  // A file changed since it was stored has another size, so another id: the row of
  // what its path held before goes, so that the upload lists the file once.
  SQLite::Statement replaced(*conn,
                             "delete from files_to_send where upload_id = ?1 and fileurl = ?2 and ?2 <> '' "
                             "and filename = ?3 and filesize <> ?4 and id <> ?5;");
  try {
    // The source runs with mutex_db held and the transaction open. It must not call a function
    // that takes that lock, since std::mutex is not recursive.
    source([&](const Json& file) {
      // Taken for each file, so that date_created follows the order in which the source hands them
      // over; files within one millisecond get equal times.
      const std::string now = std::to_string(milliseconds_since_epoch());
      const std::string& id = json::get_string(file, "id");
      const std::string& fileurl = json::get_string(file, "fileurl");
      const std::string& filename = json::get_string(file, "filename");
      const std::string& filesize = json::get_string(file, "filesize");
      // The delete goes before the insert: if a path held 10 bytes under one id and now holds 12
      // under another, the old row leaves first. The test for a non-empty fileurl keeps files
      // without a path from removing each other.
      SQLite::bind(replaced, upload_id, fileurl, filename, filesize, id);
      exec_and_reset(replaced);
      SQLite::bind(insert, id, filename, fileurl, filesize, now, upload_id, receiver);
      exec_and_reset(insert);
    });
  } catch (...) {
    // Files without their upload would never be offered: none of them stays.
    replaced.tryReset();
    // tryReset returns an error code where reset would throw, so the exception rethrown below is
    // still the first failure.
    insert.tryReset();
    transaction.abandon();
    throw;
  }
  const std::string now = std::to_string(milliseconds_since_epoch());
  // Storing an upload again replaces its whole row: sent returns to "false" and date_created
  // restarts, even when some of its files keep their state.
  SQLite::Statement upload(*conn,
                           "insert or replace into uploads (id, sender, receiver, sent, date_created, date_updated, "
                           "account) values(?, ?, ?, ?, ?, ?, ?);");
  SQLite::bind(upload, upload_id, sender, receiver, "false", now, now, account);
  upload.exec();
  transaction.end();
}

void delete_upload(const std::string& upload_id) {
  trace("deleting upload " + upload_id);
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  delete_with_id(*conn,
                 {"delete from files_to_send where upload_id = ? ", "delete from uploads where id = ? ",
                  "delete from chats where id = ? "},
                 upload_id);
}

bool mark_files_to_send_as_sent(const std::vector<std::string>& file_ids) {
  trace("mark files to send as sent");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  StoreTransaction transaction(*conn);
  SQLite::Statement update(*conn, "update files_to_send set sent=1, date_updated = ? where id = ?");
  for (const auto& id : file_ids) {
    SQLite::bind(update, std::to_string(milliseconds_since_epoch()), id);
    // The reset lets the next round bind again; SQLite refuses to bind a statement that has been
    // stepped and not reset.
    exec_and_reset(update);
  }
  transaction.end();
  return true;
}

// There is no offset: the next batch appears once the previous one went through
// mark_files_to_send_as_sent. With 2500 unsent files, successive calls give 1000, 1000 and 500;
// without marking, the same 1000 come back.
std::vector<Json> get_recent_unsent_files_to_send(const std::string& upload_id) {
  trace("get recent unsent files to send");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  CachedStatement query(conn,
                        "select id, filename, filesize  from files_to_send where upload_id = ? and sent != 1 "
                        "order by date_created asc limit 1000");
  query->bind(1, upload_id);
  return read_objects(*query, {"id", "filename", "filesize"});
}

void update_bytes_transferred_file_to_send(const std::string& file_id, uint64_t bytes) {
  trace("update bytes transferred file to send");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  // A file that moves is no longer stopped.
  sent_count_changing(*conn, file_id, bytes);
  // The count is a total, not an increment: 300 and then 500 leaves 500. The totals are told
  // first, while the row still holds its old count. Unlike a stop, progress leaves date_updated
  // alone.
  CachedStatement update(conn, "update files_to_send set bytes_transferred = ?, status = '' where id = ? ");
  SQLite::bind(*update, std::to_string(bytes), file_id);
  update->exec();
}

void mark_file_to_send_stopped(const std::string& file_id, uint64_t bytes) {
  trace("mark file to send stopped");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  // As with progress, this must precede the update. The 'stopped' status written next lasts until
  // progress is recorded again or the file is stored afresh.
  sent_count_changing(*conn, file_id, bytes);
  SQLite::Statement update(*conn,
                           "update files_to_send set bytes_transferred = ?, status = 'stopped', date_updated = ? "
                           "where id = ? ");
  SQLite::bind(update, std::to_string(bytes), std::to_string(milliseconds_since_epoch()), file_id);
  update.exec();
}

std::vector<std::string> mark_as_completed_files_to_send(const std::vector<Json>& files,
                                                         const std::string& receiver) {
  trace("mark as completed files to send");
  std::set<std::string> uploads;
  // Without this return, an empty receiver would match rows stored with an empty receiver.
  if (receiver.empty()) return {};
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  StoreTransaction transaction(*conn);
  SQLite::Statement find(*conn, "select upload_id from files_to_send where id = ? and receiver = ? ");
  SQLite::Statement update(*conn, "update files_to_send set bytes_transferred = filesize where id = ? ");
  for (const auto& file : files) {
    const std::string& id = json::get_string(file, "id");
    SQLite::bind(find, id, receiver);
    const bool sent_to_receiver = find.executeStep();
    // The column has to be read before the reset below, which ends the row. The set drops
    // duplicates and sorts: files of u2, u1 and u2 give u1, u2.
    if (sent_to_receiver) uploads.insert(find.getColumn(0).getString());
    find.reset();
    find.clearBindings();
    if (!sent_to_receiver) continue;
    // Reached only for files that matched the receiver, so a foreign id alters neither totals nor
    // rows. nullopt stands for the stored size, which the update copies within SQL: 4 of 10 bytes
    // becomes 10.
    sent_count_changing(*conn, id, std::nullopt);
    update.bind(1, id);
    exec_and_reset(update);
  }
  transaction.end();
  return std::vector<std::string>(uploads.begin(), uploads.end());
}

Json get_file_to_send(const std::string& file_id) {
  trace("get file to send");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  CachedStatement query(conn, "select id, filename, filesize, fileurl, receiver, upload_id from files_to_send where id = ? ");
  query->bind(1, file_id);
  auto found = read_objects(*query, {"id", "filename", "filesize", "fileurl", "receiver", "upload_id"});
  return found.empty() ? Json() : found.front();
}

std::vector<Json> files_in_upload(const std::string& upload_id, int page, int page_size) {
  trace("files in upload");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  // The id breaks ties between files stored in the same millisecond. Without it their order would
  // be unspecified, and a file could appear on two pages or on none.
  SQLite::Statement query(*conn,
                          "select id, fileurl from files_to_send where upload_id = ? order by date_created asc, id "
                          "asc limit ? offset ? ;");
  SQLite::bind(query, upload_id, page_size, page_offset(page, page_size));
  return read_objects(query, {"id", "fileurl"});
}

}  // namespace database
}  // namespace quorlin
