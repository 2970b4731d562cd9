#pragma once
// Small readers shared by the record groups of the store.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "foundation/json.h"
#include "store/db.h"

namespace quorlin {
namespace database {

// Every remaining row of the query as one JSON object whose members, named in
// column order, hold the columns as text (integers as decimal text, null as "").
inline std::vector<Json> read_objects(SQLite::Statement& query, std::initializer_list<const char*> names) {
  std::vector<Json> result;
  while (query.executeStep()) {
    Json row = Json::object();
    int column = 0;
    for (const char* name : names) row[name] = query.getColumn(column++).getString();
    result.push_back(row);
  }
  return result;
}

// Runs a write prepared once for many rows and readies it for the next row.
inline void exec_and_reset(SQLite::Statement& statement) {
  statement.exec();
  statement.reset();
  statement.clearBindings();
}

// Runs each statement with the one id bound, all in one transaction: a transfer
// goes together with its files and its chat.
inline void delete_with_id(SQLite::Database& connection, std::initializer_list<const char*> statements,
                           const std::string& id) {
  StoreTransaction transaction(connection);
  for (const char* sql : statements) {
    SQLite::Statement remove(connection, sql);
    remove.bind(1, id);
    remove.exec();
  }
  transaction.end();
}

// Sums of sizes and byte counts are taken as "total(max(column, 0))": SQLite's
// sum() fails on an integer overflow, and a peer's offer once could store any
// number. This reads such a total as decimal text, within 0 .. 2^63-1; a null
// (the total of no rows, where the query asks for one) reads as "".
inline std::string size_total_text(const SQLite::Column& column) {
  if (column.isNull()) return "";
  const double total = column.getDouble();
  if (!(total > 0)) return "0";
  if (total >= 9223372036854775807.0) return "9223372036854775807";
  return std::to_string(static_cast<std::uint64_t>(total));
}

// Rows to skip for a page; computed wide so that no page number overflows.
inline int64_t page_offset(int page, int page_size) {
  return static_cast<int64_t>(page) * static_cast<int64_t>(page_size);
}

}  // namespace database
}  // namespace quorlin
