// Configuration values and the purge of old data.
#include "store/config.h"

#include <iostream>
#include <mutex>

#include "foundation/time_random.h"
#include "store/db.h"
#include "store/rows.h"

namespace quorlin {
namespace database {
namespace {

const uint64_t kKeptHistoryMs = 172800000;  // 48 hours

// The key is the table's primary key, so at most one row comes back, and none leaves the value "".
// Exceptions pass through: read_config hands them on, while get_config_impl logs them.
std::string select_config(SQLite::Database& conn, const std::string& key) {
  SQLite::Statement query(conn, "select config_value from config where config_key = ?");
  query.bind(1, key);
  std::string value;
  while (query.executeStep()) value = query.getColumn(0).getString();
  return value;
}

}  // namespace

void set_config_impl(const std::string& key, const std::string& value) {
  trace("set_config_impl");
  // The borrow stands inside the try, unlike in get_config_impl and delete_config_impl, so a store
  // that cannot be opened is only logged here too.
  try {
    PooledConnection conn;
    SQLite::Statement insert(*conn, "insert or replace into config (config_key, config_value) values(?, ?);");
    insert.bind(1, key);
    insert.bind(2, value);
    insert.exec();
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot store setting " << key << ": " << e.what() << std::endl;
  }
}

void set_config(const std::string& key, const std::string& value, bool lock) {
  // Without the lock flag the caller must already hold mutex_db; it is not recursive, so locking
  // it again on the same thread would hang.
  if (!lock) return set_config_impl(key, value);
  trace("before lock set config");
  std::lock_guard<std::mutex> guard(mutex_db);
  trace("after lock set config");
  set_config_impl(key, value);
}

std::string read_config(const std::string& key, bool lock) {
  trace("read config");
  // Starts unlocked and is locked only on request. Declared before the connection, it is released
  // after the connection has been given back.
  std::unique_lock<std::mutex> guard(mutex_db, std::defer_lock);
  if (lock) guard.lock();
  PooledConnection conn;
  return select_config(*conn, key);
}

std::string get_config_impl(const std::string& key) {
  trace("get config impl");
  PooledConnection conn;  // a store that cannot be opened reaches the caller
  std::cout << "database is " << conn.handle().get() << std::endl;
  try {
    return select_config(*conn, key);
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot read setting " << key << ": " << e.what() << std::endl;
    return "";
  }
}

std::string get_config(const std::string& key, bool lock) {
  if (!lock) return get_config_impl(key);
  trace("before lock get config");
  std::lock_guard<std::mutex> guard(mutex_db);
  std::cout << milliseconds_since_epoch() << " after lock get config" << std::endl;
  return get_config_impl(key);
}

void delete_config_impl(const std::string& key) {
  trace("delete config impl");
  PooledConnection conn;  // a store that cannot be opened reaches the caller
  try {
    SQLite::Statement remove(*conn, "delete from config where config_key = ?");
    remove.bind(1, key);
    remove.exec();
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot delete setting " << key << ": " << e.what() << std::endl;
  }
}

void delete_config(const std::string& key, bool lock) {
  trace("delete config");
  if (!lock) return delete_config_impl(key);
  std::lock_guard<std::mutex> guard(mutex_db);
  delete_config_impl(key);
}

// A time of 1700000000000 gives a cut-off of 1699827200000.
std::vector<Json> purge_old_data() { return purge_old_data_before(milliseconds_since_epoch() - kKeptHistoryMs); }

std::vector<Json> purge_old_data_before(uint64_t cutoff) {
  // Each statement takes the cut-off as its one parameter. Devices go by their last update, so a
  // peer still in touch stays however old its row is; the others go by creation. Tables not named
  // here, among them config and device_certificates, keep their rows.
  static const char* const kPurges[] = {
      "delete from files_to_receive where date_created < ?",
      "delete from files_to_send where date_created < ?",
      "delete from chats where date_created < ?",
      "delete from devices where date_updated < ?",
      "delete from downloads where date_created < ?",
      "delete from uploads where date_created < ?",
      "delete from events where date_created < ?",
  };
  trace("before lock purge old data");
  std::lock_guard<std::mutex> guard(mutex_db);
  trace("after lock purge old data");
  PooledConnection conn;
  StoreTransaction transaction(*conn);
  // Must run before the deletes, the first of which removes these very rows. Its condition is the
  // same as that delete's, so under the lock and in one transaction the list matches what goes,
  // whatever the status of a file.
  SQLite::Statement unfinished(
      *conn, "select id, filename from files_to_receive where date_created < ?");
  // Bound as text, but compared as a number because the date columns have integer affinity.
  unfinished.bind(1, std::to_string(cutoff));
  std::vector<Json> left = read_objects(unfinished, {"id", "filename"});
  for (const char* purge : kPurges) {
    SQLite::Statement remove(*conn, purge);
    remove.bind(1, std::to_string(cutoff));
    remove.exec();
  }
  // Ended explicitly so that a failed commit reaches the caller, which then gets no list; the
  // destructor would only log it.
  transaction.end();
  return left;
}

}  // namespace database
}  // namespace quorlin
