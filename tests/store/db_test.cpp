/*
 * Tests how the store file is created, brought up to date, replaced when damaged, and shared
 * through a pool of ten connections. The first borrow after a reset examines the file: it adds
 * missing tables and columns, moves a damaged file aside, and throws when the file is merely
 * locked. Several tests therefore prepare the file with a connection of their own and then cause
 * that borrow through a query or db(). The later tests cover the pool's order, the end of a
 * transaction and the reuse of prepared statements, and hold mutex_db while they use connections.
 */
#include "store/db.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sqlite3.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/config.h"
#include "store/devices.h"
#include "store/store_fixture.h"

namespace {

using store_test::rows;
using store_test::StoreTest;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Names in the data folder that look like a store moved aside.
std::vector<std::string> damaged_files() {
  std::vector<std::string> names;
  std::string folder = quorlin::platform::data_folder();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // rfind with position 0 tests for a prefix, so app.db itself does not match, while any ending
    // after damaged does.
    if (name.rfind("app.db.damaged", 0) == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Each column as "name type notnull default pk" (SQLite reports declared types in capitals).
std::vector<std::string> columns_of(const std::string& table) {
  std::vector<std::string> result;
  for (const auto& row : rows("PRAGMA table_info(" + table + ")")) {
    std::string type = row[2];
    // tolower needs a value in the range of unsigned char, so a plain char is cast first.
    for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    result.push_back(row[1] + " " + type + " " + row[3] + " " + row[4] + " " + row[5]);
  }
  return result;
}

// The columns are compared in order. SQLite puts a column added to an existing table last, so a
// new one belongs at the end of its list here, or an upgraded file and a fresh one would differ.
// The id of events has key position 0: it is no primary key and may repeat.
const std::map<std::string, std::vector<std::string>> kSchema = {
    {"config", {"config_key text 1  1", "config_value text 1 '' 0"}},
    {"devices",
     {"id text 1  1", "alias text 1 '' 0", "sysinfo text 1 '' 0", "last_message text 1 '' 0",
      "date_last_message integer 0 0 0", "date_updated integer 0 0 0", "unread integer 0 0 0",
      "last_ip text 1 '' 0", "certificate text 1 '' 0"}},
    {"chats",
     {"id text 1  1", "account text 1 '' 0", "sender text 1 '' 0", "receiver text 1 '' 0", "data text 1 '' 0",
      "type text 1 '' 0", "sent text 1 '' 0", "date_created integer 0 0 0", "date_updated integer 0 0 0"}},
    {"files_to_send",
     {"id text 1  1", "filename text 1 '' 0", "fileurl text 1 '' 0", "upload_id text 1 '' 0",
      "filesize integer 0 0 0", "date_created integer 0 0 0", "date_updated integer 0 0 0",
      "bytes_transferred integer 0 0 0", "sent text 1 '' 0", "receiver text 1 '' 0", "status text 1 '' 0"}},
    {"uploads",
     {"id text 1  1", "account text 1 '' 0", "sender text 1 '' 0", "receiver text 1 '' 0", "sent text 1 '' 0",
      "date_created integer 0 0 0", "date_updated integer 0 0 0"}},
    {"files_to_receive",
     {"id text 1  1", "filename text 1 '' 0", "status text 1 '' 0", "sender text 1 '' 0",
      "filesize integer 0 0 0", "date_created integer 0 0 0", "date_updated integer 0 0 0",
      "fileurl text 1 '' 0", "download_id text 1 '' 0", "bytes_transferred integer 0 0 0",
      "sent text 1 '' 0", "received_path text 1 '' 0"}},
    {"downloads",
     {"id text 1  1", "account text 1 '' 0", "sender text 1 '' 0", "receiver text 1 '' 0", "sent text 1 '' 0",
      "date_created integer 0 0 0", "date_updated integer 0 0 0"}},
    {"events", {"id text 1  0", "date_created integer 0 0 0", "event text 1 '' 0"}},
    {"pending_files", {"id text 1  1", "is_folder integer 0 0 0"}},
    {"notifications",
     {"id text 1  1", "title text 1 '' 0", "description text 1 '' 0", "date_created integer 0 0 0"}},
    {"device_certificates", {"id text 1  1", "certificate text 1 '' 0"}},
};

void expect_full_schema() {
  std::set<std::string> tables;
  for (const auto& row : rows("select name from sqlite_master where type = 'table'")) tables.insert(row[0]);
  std::set<std::string> expected_tables;
  for (const auto& entry : kSchema) expected_tables.insert(entry.first);
  // Whole sets are compared, so a leftover table fails the test as well as a missing one.
  EXPECT_EQ(tables, expected_tables);
  for (const auto& entry : kSchema) EXPECT_EQ(columns_of(entry.first), entry.second) << entry.first;
  // The keys' own indexes (one per table with a primary key) and those of the
  // lookups that run once per transferred file or listed peer.
  EXPECT_EQ(rows("select name, tbl_name from sqlite_master where type <> 'table' and name not like "
                 "'sqlite_autoindex_%' order by name"),
            (std::vector<std::vector<std::string>>{{"downloads_latest", "downloads"},
                                                   {"files_to_receive_download", "files_to_receive"},
                                                   {"files_to_receive_queue", "files_to_receive"},
                                                   {"files_to_send_upload", "files_to_send"},
                                                   {"files_to_send_upload_file", "files_to_send"},
                                                   {"uploads_latest", "uploads"}}));
  // Ten of the eleven tables have a primary key, events being the exception, and each of those
  // brings an automatic index. With the six named ones that makes 16.
  EXPECT_EQ(rows("select count(*) from sqlite_master where type = 'index'")[0][0], "16");
  // Those lookups read through them, not through every row kept.
  for (const char* lookup : {
           "select id, download_id from files_to_receive where status = 'queued' and sender = 's' "
           "order by date_updated desc, rowid asc limit 1",
           "select sum(bytes_transferred) from files_to_receive where download_id = 'd' and id <> 'f'",
           "select count(id), sum(filesize) from files_to_send where upload_id = 'u'",
           "select id from downloads where sender = 's' order by date_created desc limit 1",
           "select id from uploads where receiver = 'r' order by date_created desc limit 1",
       }) {
    // The last column of a plan row holds its wording. TEMP B-TREE marks a separate sort, which an
    // index in the right order makes needless. The match is on the exact words USING INDEX, so a
    // plan worded USING COVERING INDEX would not satisfy it.
    std::string plan;
    for (const auto& row : rows(std::string("explain query plan ") + lookup)) plan += row.back() + "; ";
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << lookup << ": " << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << lookup << ": " << plan;
  }
}

TEST_F(StoreTest, FirstBorrowCreatesTheFileWithTheFullSchema) {
  // The first query inside is also the first borrow, which creates the file.
  expect_full_schema();
  EXPECT_EQ(quorlin::database::store_path(), store_file());
  EXPECT_GT(quorlin::platform::file_size(store_file()), 0);
  EXPECT_TRUE(damaged_files().empty());
  // The key column is unique everywhere but in the events table.
  store_test::exec_sql("insert into events (id) values ('1'); insert into events (id) values ('1')");
  EXPECT_THROW(store_test::exec_sql("insert into chats (id) values ('c'); insert into chats (id) values ('c')"),
               SQLite::Exception);
}

TEST_F(StoreTest, AnOlderFileGainsMissingColumnsAndKeepsItsRows) {
  {
    // The block closes this connection before the store opens the file. devices has just two of
    // its nine columns here, while config is complete.
    SQLite::Database old(store_file(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec("create table devices (id text primary key not null, alias text not null default '')");
    old.exec("insert into devices (id, alias) values ('d1', 'Alice')");
    old.exec("create table config (config_key text primary key not null, config_value text not null default '')");
    old.exec("insert into config values ('userid', 'abc')");
  }
  // Makes the next borrow examine the file just written, as a new start would.
  quorlin::database::reset_store_for_tests();
  expect_full_schema();
  // The old row takes the defaults of the added columns: empty text, and 0 for the numbers.
  EXPECT_EQ(rows("select id, alias, sysinfo, date_updated, unread, last_ip, certificate from devices"),
            (std::vector<std::vector<std::string>>{{"d1", "Alice", "", "0", "0", "", ""}}));
  EXPECT_EQ(rows("select * from config"), (std::vector<std::vector<std::string>>{{"userid", "abc"}}));
  EXPECT_TRUE(damaged_files().empty());
}

// Files of before kept each pin in its device's row, which the purge removes: the pins
// move to their own table, where one already there stays as it is.
TEST_F(StoreTest, PinsInDeviceRowsOfAnOlderFileMoveWhereThePurgeLeavesThem) {
  const std::string first(64, '1'), other(64, '2');
  {
    SQLite::Database old(store_file(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec("create table devices (id text primary key not null, date_updated integer default 0, "
             "certificate text not null default '')");
    // Three cases: a pin to move, an empty one that must not become a row, and a device with a
    // different pin in each table, where the one in device_certificates wins. The date 5 is far
    // older than 48 hours, so the purge below removes all three devices.
    old.exec("insert into devices values ('pinned', 5, '" + first + "'), ('unpinned', 5, ''), "
             "('pinned twice', 5, '" + other + "')");
    old.exec("create table device_certificates (id text primary key not null, certificate text not null default '')");
    old.exec("insert into device_certificates values ('pinned twice', '" + first + "')");
  }
  quorlin::database::reset_store_for_tests();
  const std::vector<std::vector<std::string>> pins = {{"pinned", first}, {"pinned twice", first}};
  EXPECT_EQ(rows("select id, certificate from device_certificates order by id"), pins);

  // Reading the pins after the purge proves that they no longer depend on the device rows.
  quorlin::database::purge_old_data();
  EXPECT_EQ(rows("select count(*) from devices")[0][0], "0");
  EXPECT_EQ(quorlin::database::get_device_certificate("pinned"), first);
  EXPECT_EQ(quorlin::database::get_device_certificate("pinned twice"), first);
  EXPECT_EQ(quorlin::database::get_device_certificate("unpinned"), "");
  // The next start moves nothing back or twice.
  quorlin::database::reset_store_for_tests();
  EXPECT_EQ(rows("select id, certificate from device_certificates order by id"), pins);
}

// A file whose index disagrees with its table: the check answers with a list of faults.
void write_inconsistent_store(const std::string& path) {
  SQLite::Database bad(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  bad.exec("create table t (a, b); create index i on t (a);");
  // The index on a holds the values 1 and 3. Once its definition names b, the check looks for 2
  // and 4 and does not find them.
  bad.exec("insert into t values (1, 2); insert into t values (3, 4);");
  // SQLite refuses direct changes to sqlite_master unless this is switched on for the connection.
  bad.exec("PRAGMA writable_schema = ON");
  bad.exec("update sqlite_master set sql = 'CREATE INDEX i ON t (b)' where name = 'i'");
  // A second connection reads the changed definition from the file, while the first may still work
  // with the one it parsed earlier. A sound file answers the check with ok, and then the test
  // using this fixture would prove nothing.
  SQLite::Database probe(path, SQLite::OPEN_READONLY);
  EXPECT_NE(probe.execAndGet("PRAGMA integrity_check").getString(), "ok") << "the fixture is not damaged";
}

TEST_F(StoreTest, ADamagedFileIsMovedAsideAndTheStoreStartsAfresh) {
  struct Case {
    const char* label;
    void (*write)(const std::string& path);
  };
  // The cases fail at different points: 4096 bytes of x have no SQLite header and are refused as a
  // database, while the second file opens and is found out by the integrity check.
  const Case cases[] = {
      {"not a database",
       [](const std::string& path) { std::ofstream(path, std::ios::binary) << std::string(4096, 'x'); }},
      {"integrity check finds faults", write_inconsistent_store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Run again for each case, so that the second does not meet the first one's store or moved
    // file; one moved file is expected below.
    SetUp();
    c.write(store_file());
    // Read before the first borrow, because the store replaces the file during it.
    const std::string old_bytes = read_bytes(store_file());

    expect_full_schema();
    EXPECT_EQ(rows("select name from sqlite_master where name in ('t', 'i')"),
              std::vector<std::vector<std::string>>{});
    const auto aside = damaged_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(app\.db\.damaged-\d{13})"))) << aside[0];
    // The damaged file is kept whole under its new name, so its contents can still be examined.
    EXPECT_EQ(read_bytes(quorlin::platform::data_folder() + aside[0]), old_bytes);
  }
}

TEST_F(StoreTest, ABusyFileIsNotDamage) {
  SQLite::Database other(store_file(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  other.exec("create table config (config_key text primary key not null, config_value text not null default '')");
  other.exec("insert into config values ('userid', 'kept')");
  // An exclusive lock keeps the store from examining the file. That has to surface as an
  // exception, since treating a locked file as damaged would put sound data aside.
  other.exec("BEGIN EXCLUSIVE");

  {
    // db() is called with the store lock held. The block lets go of it before the query further
    // down borrows a connection.
    std::lock_guard<std::mutex> lock(quorlin::mutex_db);
    EXPECT_THROW(quorlin::db(), SQLite::Exception);
  }
  EXPECT_TRUE(damaged_files().empty());

  other.exec("COMMIT");
  // The next borrow examines the file again and finds it sound.
  EXPECT_EQ(rows("select config_value from config where config_key = 'userid'"),
            std::vector<std::vector<std::string>>{{"kept"}});
  EXPECT_TRUE(damaged_files().empty());
}

TEST_F(StoreTest, ConnectionsAreLentOldestFirstAndNeverEmpty) {
  std::lock_guard<std::mutex> lock(quorlin::mutex_db);
  std::vector<quorlin::Connection> lent_in_turn;
  // Each connection goes straight back, so ten turns pass through the whole pool and the eleventh
  // lends the first one again.
  for (int i = 0; i < 11; ++i) {
    quorlin::Connection c = quorlin::db();
    lent_in_turn.push_back(c);
    quorlin::release_connection(c);
  }
  std::set<quorlin::Connection> distinct(lent_in_turn.begin(), lent_in_turn.begin() + 10);
  EXPECT_EQ(distinct.size(), 10u);
  EXPECT_EQ(lent_in_turn[10], lent_in_turn[0]);

  // With all ten lent the next borrow throws instead of lending an empty handle.
  std::vector<quorlin::Connection> all;
  for (int i = 0; i < 10; ++i) {
    all.push_back(quorlin::db());
    ASSERT_TRUE(all.back());
  }
  EXPECT_THROW(quorlin::db(), SQLite::Exception);

  for (const auto& c : all) {
    // The journal mode is kept in the file, but synchronous and busy_timeout belong to a
    // connection, so all ten are asked.
    EXPECT_EQ(c->execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(c->execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
    EXPECT_EQ(c->execAndGet("PRAGMA busy_timeout").getInt(), 2000);
  }
  for (const auto& c : all) quorlin::release_connection(c);
  // Given back in this order, they are lent again in this order.
  for (const auto& c : all) {
    // Given back at once, each connection moves to the end of the queue and the next oldest comes
    // up.
    quorlin::Connection again = quorlin::db();
    EXPECT_EQ(again, c);
    quorlin::release_connection(again);
  }
}

TEST_F(StoreTest, ATransactionEndsOnEveryPath) {
  std::lock_guard<std::mutex> lock(quorlin::mutex_db);
  quorlin::PooledConnection conn;
  try {
    // The second insert throws before end() is reached, so the transaction has to be closed as
    // this object goes out of scope.
    quorlin::StoreTransaction transaction(*conn);
    conn->exec("insert into config values ('a', '1')");
    conn->exec("insert into no_such_table values (1)");
    transaction.end();
    ADD_FAILURE() << "the statement should have failed";
  } catch (const SQLite::Exception&) {
  }
  // SQLite reports 0 here while a transaction is open. A connection returned to the pool in that
  // state would carry it over to the next borrower.
  EXPECT_NE(sqlite3_get_autocommit(conn->getHandle()), 0) << "left inside a transaction";
  // The first insert survives: leaving early commits what was done and does not roll it back. Code
  // that needs all or nothing cannot rely on this class for it.
  EXPECT_EQ(conn->execAndGet("select config_value from config where config_key = 'a'").getString(), "1");
}

// True when a statement of the connection is still stepping, which holds a read
// open and keeps the journal from being folded back into the file.
bool any_statement_busy(SQLite::Database& connection) {
  // A null statement asks for the connection's first one, and each further call gives the one
  // after it until null comes back. Busy means stepped, but neither run to its end nor reset.
  for (sqlite3_stmt* st = sqlite3_next_stmt(connection.getHandle(), nullptr); st;
       st = sqlite3_next_stmt(connection.getHandle(), st)) {
    if (sqlite3_stmt_busy(st)) return true;
  }
  return false;
}

TEST_F(StoreTest, AKeptStatementComesBackUnboundAndFromItsFirstRow) {
  store_test::exec_sql("insert into config values ('k1', 'one'), ('k2', 'two')");
  const char* const select_sql = "select config_value from config where config_key >= ? order by config_key";
  const char* const insert_sql = "insert into config (config_key, config_value) values (?, ?)";
  std::lock_guard<std::mutex> lock(quorlin::mutex_db);
  quorlin::PooledConnection conn;
  {
    quorlin::CachedStatement query(conn, select_sql);
    query->bind(1, "k");
    // One of two rows is read, which leaves the statement in the middle of its result when the
    // block ends.
    ASSERT_TRUE(query->executeStep());
    EXPECT_EQ(query->getColumn(0).getString(), "one");
    // Left after its first row.
  }
  EXPECT_FALSE(any_statement_busy(*conn)) << "an idle connection holds a read open";
  {
    // A write through another connection is seen: the kept statement holds no old snapshot.
    quorlin::PooledConnection other;
    other->exec("insert into config values ('k0', 'zero')");
  }
  {
    quorlin::CachedStatement query(conn, select_sql);
    // Nothing is bound here, so the parameter is null, and a comparison with null is true for no
    // row. Had k stayed bound, k0 would be returned.
    EXPECT_FALSE(query->executeStep()) << "a value stayed bound";
  }
  {
    quorlin::CachedStatement query(conn, select_sql);
    query->bind(1, "k");
    std::vector<std::string> values;
    while (query->executeStep()) values.push_back(query->getColumn(0).getString());
    // zero comes first because k0 sorts before k1. Its presence shows that the query sees the
    // other connection's write and starts again at its first row.
    EXPECT_EQ(values, (std::vector<std::string>{"zero", "one", "two"}));
  }
  // A step that fails leaves the statement ready for the next use.
  {
    quorlin::CachedStatement insert(conn, insert_sql);
    insert->bind(1, "k1");
    insert->bind(2, "again");
    // k1 is already stored, so the insert breaks the primary key.
    EXPECT_THROW(insert->exec(), SQLite::Exception);
  }
  {
    quorlin::CachedStatement insert(conn, insert_sql);
    insert->bind(1, "k3");
    insert->bind(2, "three");
    // The same SQL runs again with new values after the failure, and exec returns the number of
    // rows changed.
    EXPECT_EQ(insert->exec(), 1);
  }
  EXPECT_EQ(conn->execAndGet("select config_value from config where config_key = 'k3'").getString(), "three");
}

}  // namespace
