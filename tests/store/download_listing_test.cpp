#include "store/download_listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/downloads.h"
#include "store/store_fixture.h"
#include "store/transfer_files.h"

namespace {

using quorlin::Json;
namespace database = quorlin::database;
namespace json = quorlin::json;
using store_test::exec_sql;
using store_test::StoreTest;

Json offered(const std::string& id, const std::string& name) {
  return store_test::transfer_file(id, name, "12", "/dl/" + name);
}

std::string ids_of(const std::vector<Json>& downloads) {
  std::string ids;
  for (const auto& download : downloads) ids += json::get_string(download, "id") + " ";
  return ids;
}

TEST_F(StoreTest, APeersDownloadsAreListedNewestFirstWithTheirFiles) {
  database::create_download("", "d1", "peer", "me", {offered("z", "same.txt"), offered("m", "b.txt"), offered("a", "c.txt")});
  database::create_download("", "d2", "peer", "me", {});
  database::create_download("", "d3", "peer", "me", {offered("q", "q.txt")});
  database::create_download("", "x", "stranger", "me", {offered("s", "same.txt")});
  exec_sql("update downloads set date_created = case id when 'd1' then 1000 when 'd2' then 2000 when 'd3' then 3000 "
           "else 4000 end, date_updated = 5");
  // A later offer took file q, which had failed, over into another download.
  exec_sql("update files_to_receive set status = 'error' where id = 'q'");
  database::create_download("", "d4", "peer", "me", {offered("q", "q.txt")});
  exec_sql("update downloads set date_created = 500, date_updated = 5 where id = 'd4'");

  const auto all = database::get_new_downloads("peer", 0);
  EXPECT_EQ(ids_of(all), "d3 d2 d1 d4 ");
  EXPECT_EQ(json::dump(all[2]),
            "{\"account\": \"\", \"date_created\": \"1000\", \"date_updated\": \"5\", \"files\": ["
            "{\"filename\": \"c.txt\", \"filesize\": \"12\", \"id\": \"a\", \"sender\": \"peer\"}, "
            "{\"filename\": \"b.txt\", \"filesize\": \"12\", \"id\": \"m\", \"sender\": \"peer\"}, "
            "{\"filename\": \"same.txt\", \"filesize\": \"12\", \"id\": \"z\", \"sender\": \"peer\"}], "
            "\"id\": \"d1\", \"receiver\": \"me\", \"sender\": \"peer\"}");
  EXPECT_EQ(json::dump(all[0]["files"]), "[]");
  EXPECT_EQ(json::dump(all[1]["files"]), "[]");
  EXPECT_EQ(all[3]["files"].size(), 1u);

  EXPECT_EQ(ids_of(database::get_new_downloads("peer", 2000)), "d3 ");
  EXPECT_EQ(ids_of(database::get_new_downloads("peer", 1999)), "d3 d2 ");
  EXPECT_EQ(ids_of(database::get_new_downloads("peer", 3000)), "");
  EXPECT_EQ(ids_of(database::get_new_downloads("peer", UINT64_MAX)), "");
  EXPECT_EQ(ids_of(database::get_new_downloads("nobody", 0)), "");
  EXPECT_EQ(ids_of(database::get_new_downloads("peer' or '1'='1", 0)), "");
}

TEST_F(StoreTest, TheListingHoldsAtMostTheHundredNewestDownloads) {
  for (int i = 0; i < 105; ++i) database::create_download("", "d" + std::to_string(i), "peer", "me", {});
  exec_sql("update downloads set date_created = cast(substr(id, 2) as integer) + 1");
  const auto listed = database::get_new_downloads("peer", 0);
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(json::get_string(listed.front(), "id"), "d104");
  EXPECT_EQ(json::get_string(listed.back(), "id"), "d5");
}

}  // namespace
