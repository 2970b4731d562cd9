#pragma once
// The store file "app.db" in the data folder, its schema, and the pool of ten
// connections that every store operation borrows from.
//
// Writing a store operation (the frame every operation follows):
//
//   std::vector<std::string> database::some_listing(const std::string& id) {
//     database::trace("some listing");              // "<ms> <thread> <label>"
//     std::lock_guard<std::mutex> lock(mutex_db);   // the store lock, whole operation
//     PooledConnection conn;                        // borrows; gives back on every path
//     SQLite::Statement query(*conn, "select x from t where id = ?");
//     query.bind(1, id);                            // values are always bound, never pasted
//     while (query.executeStep()) ...
//   }
//
// Writes of several statements that belong together go inside a
// StoreTransaction, which ends the transaction on every path.
//
// Locks, always in this order: the settings lock (store/settings.h), then
// mutex_db, then mutex_db3. mutex_db is not recursive: an operation that holds
// it calls only `_impl` variants or helpers that take a connection. Never push a
// page event (platform::to_native) while holding it.
//
// Failures arrive as SQLite::Exception; each operation either catches them and
// returns its empty or partial result, or lets them reach its caller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

namespace quorlin {

// A connection of the pool, shared between the borrower and the pool's records.
using Connection = std::shared_ptr<SQLite::Database>;

// The store lock: held for the whole of every store operation.
extern std::mutex mutex_db;
// The pool lock: taken only inside db() and release_connection().
extern std::mutex mutex_db3;

// Lends an idle connection, oldest given back first. The first borrow of the
// process examines the file (a damaged one is moved aside as
// "app.db.damaged-<ms>" and a new one started), builds or extends the schema
// and opens the ten connections (WAL journal, synchronous NORMAL, busy timeout
// 2000 ms). Throws SQLite::Exception when the store cannot be opened or no
// connection is idle. Call it with mutex_db held.
Connection db();

// Gives back a connection that db() lent; each one exactly once.
void release_connection(const Connection& connection);

// Borrows a connection for its lifetime and gives it back on every path.
class PooledConnection {
 public:
  PooledConnection() : connection_(db()) {}
  ~PooledConnection() { release_connection(connection_); }
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  SQLite::Database& operator*() const { return *connection_; }
  SQLite::Database* operator->() const { return connection_.get(); }
  const Connection& handle() const { return connection_; }

 private:
  Connection connection_;
};

// "BEGIN TRANSACTION" on construction. end() runs "END TRANSACTION" (its
// failure reaches the caller); if end() was not reached, the destructor ends
// the transaction anyway, so statements that completed stay, and rolls back
// only when ending fails, so a connection never goes back inside a transaction.
class StoreTransaction {
 public:
  explicit StoreTransaction(SQLite::Database& connection);
  ~StoreTransaction();
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;
  void end();
  // Rolls back every statement of the transaction, for a write that must not stay
  // in part; a failure to roll back is logged.
  void abandon();

 private:
  SQLite::Database& connection_;
  bool open_ = true;
};

// A statement compiled once per connection and kept with it, so that the
// operations run for every transferred file do not parse their SQL again on each
// call. It comes with no value bound and is reset when the handle goes, so an idle
// connection never holds a read open; use it only while the connection is
// borrowed, and one handle per text at a time.
class CachedStatement {
 public:
  CachedStatement(const PooledConnection& connection, const char* sql);
  ~CachedStatement();
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  SQLite::Statement& operator*() const { return statement_; }
  SQLite::Statement* operator->() const { return &statement_; }

 private:
  SQLite::Statement& statement_;
};

namespace database {

// Writes the diagnostic line that opens every store operation:
// the time in milliseconds, a blank, the thread's identifier, then the text.
void trace(const std::string& text);

// Path of the store file: the data folder followed by "app.db".
std::string store_path();

// Tests only: closes every pooled connection and forgets the build, so the next
// borrow examines and opens the file again (at the data folder of that moment).
// Throws std::logic_error while a connection is lent.
void reset_store_for_tests();

}  // namespace database
}  // namespace quorlin
