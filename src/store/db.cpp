// The store file, its schema and the connection pool.
#include "store/db.h"
#include "store/transfer_progress.h"

#include <deque>
#include <iostream>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>
#include <sys/stat.h>

#include "foundation/time_random.h"
#include "foundation/thread_label.h"
#include "platform/platform.h"

namespace quorlin {

std::mutex mutex_db;
std::mutex mutex_db3;

namespace {

const int kPoolSize = 10;
const int kBusyTimeoutMs = 2000;

// Guarded by mutex_db3. Connections are shared pointers held here for the life
// of the process (pointers allocated once, never destroyed at exit).
std::deque<Connection>& databases_available() {
  static auto* pool = new std::deque<Connection>;
  return *pool;
}
std::unordered_set<Connection>& databases_in_use() {
  static auto* lent = new std::unordered_set<Connection>;
  return *lent;
}
// Compiled statements of each connection, by SQL text. The outer map is guarded by
// statements_lock (a leaf lock); a connection's own statements are touched only by
// its borrower. Emptied before the connections close, never destroyed at exit.
using statement_cache = std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>>;
std::mutex statements_lock;
std::map<SQLite::Database*, statement_cache>& cached_statements() {
  static auto* caches = new std::map<SQLite::Database*, statement_cache>;
  return *caches;
}

SQLite::Statement& cached_statement(SQLite::Database& connection, const char* sql) {
  statement_cache* cache;
  {
    std::lock_guard<std::mutex> guard(statements_lock);
    cache = &cached_statements()[&connection];
  }
  auto found = cache->find(sql);
  if (found == cache->end()) {
    found = cache->emplace(sql, std::make_unique<SQLite::Statement>(connection, sql)).first;
  }
  return *found->second;
}

bool first_time = true;
std::string& database_path() {
  static auto* path = new std::string;
  return *path;
}

// Every table is created with its key column only; each further column is
// added by a statement of its own, which fails harmlessly on a file that has it
// already. This is the whole of the schema's migration.
const char* const kCreateTables[] = {
    "create table if not exists config (config_key text  primary key not null);",
    "create table if not exists devices (id text  primary key not null);",
    "create table if not exists chats (id text  primary key not null);",
    "create table if not exists files_to_send (id text  primary key not null);",
    "create table if not exists uploads (id text  primary key not null);",
    "create table if not exists files_to_receive (id text  primary key not null);",
    "create table if not exists downloads (id text  primary key not null);",
    "create table if not exists events (id text not null);",
    "create table if not exists pending_files (id text primary key not null);",
    "create table if not exists notifications (id text primary key not null);",
    "create table if not exists device_certificates (id text primary key not null);",
};

enum ColumnType { kText, kInteger };
struct AddedColumn {
  const char* table;
  const char* column;
  ColumnType type;
};

const AddedColumn kAddedColumns[] = {
    {"config", "config_value", kText},
    {"devices", "alias", kText},
    {"devices", "sysinfo", kText},
    {"devices", "last_message", kText},
    {"devices", "date_last_message", kInteger},
    {"devices", "date_updated", kInteger},
    {"devices", "unread", kInteger},
    {"devices", "last_ip", kText},
    // Where earlier files kept a device's pin: read by kMovedData at each start, never written.
    {"devices", "certificate", kText},
    {"chats", "account", kText},
    {"chats", "sender", kText},
    {"chats", "receiver", kText},
    {"chats", "data", kText},
    {"chats", "type", kText},
    {"chats", "sent", kText},
    {"chats", "date_created", kInteger},
    {"chats", "date_updated", kInteger},
    {"pending_files", "is_folder", kInteger},
    {"files_to_send", "filename", kText},
    {"files_to_send", "fileurl", kText},
    {"files_to_send", "upload_id", kText},
    {"files_to_send", "filesize", kInteger},
    {"files_to_send", "date_created", kInteger},
    {"files_to_send", "date_updated", kInteger},
    {"files_to_send", "bytes_transferred", kInteger},
    {"files_to_send", "sent", kText},
    {"files_to_send", "receiver", kText},
    // "stopped" once a stop cut the file's transfer, "" otherwise.
    {"files_to_send", "status", kText},
    {"uploads", "account", kText},
    {"uploads", "sender", kText},
    {"uploads", "receiver", kText},
    {"uploads", "sent", kText},
    {"uploads", "date_created", kInteger},
    {"uploads", "date_updated", kInteger},
    {"events", "date_created", kInteger},
    {"events", "event", kText},
    {"files_to_receive", "filename", kText},
    {"files_to_receive", "status", kText},
    {"files_to_receive", "sender", kText},
    {"files_to_receive", "filesize", kInteger},
    {"files_to_receive", "date_created", kInteger},
    {"files_to_receive", "date_updated", kInteger},
    {"files_to_receive", "fileurl", kText},
    {"files_to_receive", "download_id", kText},
    {"files_to_receive", "bytes_transferred", kInteger},
    {"files_to_receive", "sent", kText},
    {"files_to_receive", "received_path", kText},
    {"downloads", "account", kText},
    {"downloads", "sender", kText},
    {"downloads", "receiver", kText},
    {"downloads", "sent", kText},
    {"downloads", "date_created", kInteger},
    {"downloads", "date_updated", kInteger},
    {"notifications", "title", kText},
    {"notifications", "description", kText},
    {"notifications", "date_created", kInteger},
    {"device_certificates", "certificate", kText},
};

// Data that earlier files kept elsewhere, copied where it lives now; each statement
// leaves what is already there as it is, so it runs at every start.
const char* const kMovedData[] = {
    // Pins lived in the device rows, which the purge removes: they move to a table of
    // their own, which it never touches.
    "insert or ignore into device_certificates (id, certificate) "
    "select id, certificate from devices where certificate <> '';",
};

// The lookups that run once per transferred file or listed peer; without them each
// would read every row kept, and the rows of finished transfers stay for days.
const char* const kCreateIndexes[] = {
    "create index if not exists files_to_receive_queue on files_to_receive (sender, status, date_updated desc);",
    "create index if not exists files_to_receive_download on files_to_receive (download_id);",
    "create index if not exists files_to_send_upload on files_to_send (upload_id);",
    // An upload stored again looks up each of its files by path.
    "create index if not exists files_to_send_upload_file on files_to_send (upload_id, fileurl);",
    // A peer listing names each peer's latest transfer: one look per listed peer.
    "create index if not exists downloads_latest on downloads (sender, date_created);",
    "create index if not exists uploads_latest on uploads (receiver, date_created);",
};

std::string add_column_statement(const AddedColumn& c) {
  return std::string("alter table ") + c.table + " add column " + c.column +
         (c.type == kText ? " text not null default ''" : " integer default 0");
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A damaged store is kept for inspection, never deleted: the file and its
// journal companions move to "app.db.damaged-<ms>" (and "...-wal", "...-shm").
void move_damaged_store_aside(const std::string& path) {
  uint64_t stamp = milliseconds_since_epoch();
  while (exists(path + ".damaged-" + std::to_string(stamp))) ++stamp;
  std::string aside = path + ".damaged-" + std::to_string(stamp);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    throw SQLite::Exception("cannot move the damaged store aside to " + aside);
  }
  for (const char* companion : {"-wal", "-shm", "-journal"}) {
    if (exists(path + companion)) std::rename((path + companion).c_str(), (aside + companion).c_str());
  }
  std::cout << "store was damaged, moved aside to " << aside << std::endl;
}

// Only a verdict of the check or a not-a-database/corrupt error means damage;
// a busy or I/O failure is passed on and the next borrow examines the file again.
bool is_damaged(SQLite::Database& check) {
  try {
    SQLite::Statement integrity(check, "PRAGMA integrity_check");
    std::string answer = integrity.executeStep() ? integrity.getColumn(0).getString() : "";
    if (answer == "ok") return false;
    std::cout << "integrity check answered " << answer.substr(0, 200) << std::endl;
    return true;
  } catch (const SQLite::Exception& e) {
    int code = e.getErrorCode() & 0xff;
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
      std::cout << "integrity check failed: " << e.what() << std::endl;
      return true;
    }
    throw;
  }
}

const int kOpenFlags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE;

// Runs under mutex_db3, on the first borrow of the process.
void build_store(const std::string& path) {
  std::cout << "new database about to be created at " << thread_label() << " " << path
            << std::endl;
  auto check = std::make_unique<SQLite::Database>(path, kOpenFlags | SQLITE_OPEN_NOMUTEX);
  if (is_damaged(*check)) {
    check.reset();
    move_damaged_store_aside(path);
    check = std::make_unique<SQLite::Database>(path, kOpenFlags);
  }
  // Journalled and synced at checkpoints: a crash never corrupts the history.
  check->exec("PRAGMA journal_mode = WAL");
  std::cout << "initializing db tables" << std::endl;
  for (const char* create : kCreateTables) check->exec(create);
  for (const AddedColumn& column : kAddedColumns) {
    try {
      check->exec(add_column_statement(column));
    } catch (const SQLite::Exception& e) {
      if (std::string(e.what()).find("duplicate column") == std::string::npos) {
        std::cout << "cannot add column " << column.table << "." << column.column << ": " << e.what()
                  << std::endl;
      }
    }
  }
  for (const char* index : kCreateIndexes) check->exec(index);
  for (const char* move : kMovedData) check->exec(move);
  std::cout << "done initializing db tables" << std::endl;
  first_time = false;
  for (int i = 0; i < kPoolSize; ++i) {
    auto connection = std::make_shared<SQLite::Database>(path, kOpenFlags);
    connection->setBusyTimeout(kBusyTimeoutMs);
    connection->exec("PRAGMA journal_mode = WAL");
    connection->exec("PRAGMA synchronous = NORMAL");
    databases_available().push_back(connection);
  }
}

}  // namespace

Connection db() {
  std::lock_guard<std::mutex> lock(mutex_db3);
  if (database_path().empty()) database_path() = database::store_path();
  if (first_time) build_store(database_path());
  std::cout << "database size is " << databases_available().size() << " vs " << databases_in_use().size()
            << '\n';
  if (databases_available().empty()) {
    std::cout << "not enough databases left" << std::endl;
    throw SQLite::Exception("not enough databases left", SQLITE_BUSY);
  }
  Connection connection = databases_available().front();
  databases_in_use().insert(connection);
  databases_available().pop_front();
  return connection;
}

void release_connection(const Connection& connection) {
  std::lock_guard<std::mutex> lock(mutex_db3);
  if (databases_in_use().erase(connection) == 0) {
    std::cout << "releasing a connection that was not lent" << std::endl;
    return;
  }
  databases_available().push_back(connection);
  std::cout << milliseconds_since_epoch() << " " << thread_label() << " releasing db at "
            << thread_label() << " " << databases_available().size() << " minus "
            << databases_in_use().size() << '\n';
}

CachedStatement::CachedStatement(const PooledConnection& connection, const char* sql)
    : statement_(cached_statement(*connection, sql)) {}

CachedStatement::~CachedStatement() {
  // A failed step leaves its error with the reset: the statement is ready again all the same.
  statement_.tryReset();
  try {
    statement_.clearBindings();
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot clear a kept statement: " << e.what() << std::endl;
  }
}

StoreTransaction::StoreTransaction(SQLite::Database& connection) : connection_(connection) {
  connection_.exec("BEGIN TRANSACTION");
}

void StoreTransaction::end() {
  connection_.exec("END TRANSACTION");
  open_ = false;
}

void StoreTransaction::abandon() {
  if (!open_) return;
  open_ = false;
  try {
    connection_.exec("ROLLBACK");
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot roll back transaction: " << e.what() << std::endl;
  }
}

StoreTransaction::~StoreTransaction() {
  if (!open_) return;
  try {
    connection_.exec("END TRANSACTION");
    return;
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot end transaction: " << e.what() << std::endl;
  }
  try {
    connection_.exec("ROLLBACK");
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot roll back transaction: " << e.what() << std::endl;
  }
}

namespace database {

void trace(const std::string& text) {
  std::cout << milliseconds_since_epoch() << " " << thread_label() << " " << text << '\n';
}

std::string store_path() { return platform::data_folder() + "app.db"; }

void reset_store_for_tests() {
  std::lock_guard<std::mutex> store(mutex_db);
  std::lock_guard<std::mutex> pool(mutex_db3);
  if (!databases_in_use().empty()) throw std::logic_error("a store connection is still lent");
  {
    // Statements go before their connections close.
    std::lock_guard<std::mutex> guard(statements_lock);
    cached_statements().clear();
  }
  databases_available().clear();
  forget_remembered_totals();
  first_time = true;
  database_path().clear();
}

}  // namespace database
}  // namespace quorlin
