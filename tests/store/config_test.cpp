/*
 * Tests the settings kept as keys and values in the config table, and the purge that deletes old
 * rows. The config calls take a last argument that says whether they lock the store themselves,
 * and both forms are tried. The purge tests plant rows around a cut-off and list the ids that are
 * left, which shows both what goes and which tables are left alone.
 */
#include "store/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/time_random.h"
#include "store/devices.h"
#include "store/store_fixture.h"

namespace {

namespace database = quorlin::database;
using store_test::exec_sql;
using store_test::rows;
using store_test::single;
using store_test::StoreTest;

TEST_F(StoreTest, ConfigValuesAreStoredReplacedAndDeleted) {
  EXPECT_EQ(database::get_config("never", true), "");

  database::set_config("k", "first", true);
  database::set_config("k", "second", true);
  EXPECT_EQ(database::get_config("k", true), "second");
  EXPECT_EQ(single("select count(*) from config where config_key = 'k'"), "1");

  database::set_config("k", "", true);
  // An empty value reads the same as a missing key, but its row stays: the count of 2 at the end
  // is made up of k and the key with SQL in it.
  EXPECT_EQ(database::get_config("k", true), "");

  database::set_config("gone", "x", true);
  database::delete_config("gone", true);
  // Deleting a key that was not stored has to pass without an error.
  database::delete_config("never", true);
  EXPECT_EQ(database::get_config("gone", true), "");
  EXPECT_EQ(single("select count(*) from config where config_key = 'gone'"), "0");

  // Keys and values are bound, so SQL in them is plain text.
  const std::string key = "it's'; drop table config; --";
  const std::string value = "x'); delete from config; --\n\xC3\xA9";
  database::set_config(key, value, true);
  EXPECT_EQ(database::get_config(key, true), value);
  EXPECT_EQ(database::get_config("k", true), "");
  EXPECT_EQ(single("select count(*) from config"), "2");
}

TEST_F(StoreTest, TheUnlockedFormsRunInsideTheCallersLock) {
  // One thread cannot lock a std::mutex twice, so calls made while holding it need false as their
  // last argument.
  std::lock_guard<std::mutex> lock(quorlin::mutex_db);
  database::set_config("k", "v", false);
  EXPECT_EQ(database::get_config("k", false), "v");
  EXPECT_EQ(database::read_config("k", false), "v");
  database::delete_config("k", false);
  EXPECT_EQ(database::get_config_impl("k"), "");
}

TEST_F(StoreTest, AFailedReadIsEmptyForGetConfigAndAnErrorForReadConfig) {
  database::set_config("userid", "stored", true);
  // Renaming the table makes the reads fail. get_config then gives an empty string, the same as
  // for a missing key, while read_config throws and so lets its caller tell the two apart.
  exec_sql("alter table config rename to config_saved");
  EXPECT_EQ(database::get_config("userid", true), "");
  EXPECT_THROW(database::read_config("userid", true), SQLite::Exception);
  exec_sql("alter table config_saved rename to config");
  EXPECT_EQ(database::read_config("userid", true), "stored");
  EXPECT_EQ(database::read_config("other", true), "");
}

// Each table is paired with the column its age is taken from: date_updated for devices,
// date_created for the others.
const char* const kPurgedTables[][2] = {
    {"files_to_receive", "date_created"}, {"files_to_send", "date_created"}, {"chats", "date_created"},
    {"devices", "date_updated"},          {"downloads", "date_created"},    {"uploads", "date_created"},
    {"events", "date_created"},
};

std::vector<std::vector<std::string>> ids_of(const std::string& table) {
  return rows("select id from " + table + " order by id");
}

TEST_F(StoreTest, PurgeRemovesRowsStrictlyOlderThanTheCutOff) {
  const uint64_t cutoff = 1700000000000;
  for (const auto& t : kPurgedTables) {
    const std::string table = t[0], column = t[1];
    // The dates are the cut-off itself, 1 ms before it and 1 ms after it. The row at the cut-off
    // has to stay.
    for (auto [id, date] : {std::pair<const char*, uint64_t>{"at", cutoff}, {"older", cutoff - 1},
                            {"newer", cutoff + 1}}) {
      exec_sql("insert into " + table + " (id, " + column + ") values ('" + id + "', " + std::to_string(date) + ")");
    }
    // Without a date the column falls back to 0, which is older than the cut-off, so this row is
    // purged too.
    exec_sql("insert into " + table + " (id) values ('default')");
  }
  // A device's creation date does not exist; a recent chat does not keep it.
  exec_sql("insert into chats (id, date_created, sender) values ('recent', " + std::to_string(cutoff + 5) +
           ", 'older')");
  exec_sql("insert into config values ('old', 'kept')");
  exec_sql("insert into pending_files (id) values ('p')");
  exec_sql("insert into notifications (id) values ('n')");
  exec_sql("insert into device_certificates (id, certificate) values ('older', 'digest')");

  database::purge_old_data_before(cutoff);

  for (const auto& t : kPurgedTables) {
    const std::vector<std::vector<std::string>> expected =
        std::string(t[0]) == "chats" ? std::vector<std::vector<std::string>>{{"at"}, {"newer"}, {"recent"}}
                                     : std::vector<std::vector<std::string>>{{"at"}, {"newer"}};
    EXPECT_EQ(ids_of(t[0]), expected) << t[0];
  }
  EXPECT_EQ(single("select config_value from config where config_key = 'old'"), "kept");
  EXPECT_EQ(ids_of("pending_files"), std::vector<std::vector<std::string>>{{"p"}});
  EXPECT_EQ(ids_of("notifications"), std::vector<std::vector<std::string>>{{"n"}});
  // A device's row goes, the certificate it is known by stays.
  EXPECT_EQ(database::get_device_certificate("older"), "digest");
}

TEST_F(StoreTest, PurgeKeepsTheLastFortyEightHours) {
  const uint64_t day = 24ull * 3600 * 1000;
  const uint64_t now = quorlin::milliseconds_since_epoch();
  // The purge reads the clock a little later than this test does, so each row sits one minute away
  // from the limit: kept is 47 h 59 min old and gone 48 h 1 min.
  exec_sql("insert into chats (id, date_created) values ('kept', " + std::to_string(now - 2 * day + 60000) + ")");
  exec_sql("insert into chats (id, date_created) values ('gone', " + std::to_string(now - 2 * day - 60000) + ")");
  database::purge_old_data();
  EXPECT_EQ(ids_of("chats"), std::vector<std::vector<std::string>>{{"kept"}});
}

}  // namespace
