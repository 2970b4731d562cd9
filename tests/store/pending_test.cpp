/*
 * Checks the store's list of pending paths by adding files and folders, reading the list back and
 * emptying it. The whole list is compared as JSON text, so order, kind and path are tested
 * together. It can be emptied by clearing, or by taking, which also hands back what it held.
 */
#include "store/pending.h"

#include <gtest/gtest.h>

#include "store/config.h"
#include "store/store_fixture.h"

namespace {

using quorlin::Json;
namespace database = quorlin::database;
namespace json = quorlin::json;
using store_test::StoreTest;

std::string pending_text() { return json::dump(Json(database::get_pending_files())); }

TEST_F(StoreTest, PendingPathsKeepTheirFirstEntryAndOrderUntilCleared) {
  EXPECT_EQ(pending_text(), "[]");
  database::add_pending_files({});
  EXPECT_EQ(pending_text(), "[]");

  database::add_pending_files({"/home/u/b.txt", "/home/u/a.jpg", "/home/u/b.txt"});
  database::add_pending_folder("/home/u/Photos");
  database::add_pending_folder("/home/u/a.jpg");           // already a file: stays a file
  database::add_pending_files({"/home/u/Photos", "/x y"});  // already a folder: stays a folder
  // Seven additions leave four entries: the repeats of b.txt, a.jpg and Photos change neither the
  // place nor the is_folder value of the first one.
  const std::string expected =
      "[{\"is_folder\": 0, \"path\": \"/home/u/b.txt\"}, {\"is_folder\": 0, \"path\": \"/home/u/a.jpg\"}, "
      "{\"is_folder\": 1, \"path\": \"/home/u/Photos\"}, {\"is_folder\": 0, \"path\": \"/x y\"}]";
  EXPECT_EQ(pending_text(), expected);

  database::reset_store_for_tests();  // a restart of the program
  // The list has to come back from the data folder here, and purging old data must leave it alone.
  database::purge_old_data();
  EXPECT_EQ(pending_text(), expected);

  database::clear_pending_files();
  EXPECT_EQ(pending_text(), "[]");
}

TEST_F(StoreTest, TakingPendingPathsGivesTheListAndEmptiesIt) {
  EXPECT_TRUE(database::take_pending_files().empty());
  database::add_pending_files({"/a.txt"});
  database::add_pending_folder("/dir");
  EXPECT_EQ(json::dump(Json(database::take_pending_files())),
            "[{\"is_folder\": 0, \"path\": \"/a.txt\"}, {\"is_folder\": 1, \"path\": \"/dir\"}]");
  EXPECT_EQ(pending_text(), "[]");
  EXPECT_TRUE(database::take_pending_files().empty());
}

}  // namespace
