#include "store/transfer_progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/downloads.h"
#include "store/store_fixture.h"
#include "store/transfer_files.h"
#include "store/uploads.h"

namespace {

using quorlin::Json;
namespace database = quorlin::database;
namespace json = quorlin::json;
using store_test::StoreTest;

Json file(const std::string& id, const std::string& size) {
  return store_test::transfer_file(id, id + ".bin", size, "/f/" + id);
}

struct Side {
  const char* kind;
  std::function<void(const std::string&, const std::vector<Json>&)> store;
  std::function<void(const std::string&, uint64_t)> progress;
  std::function<Json(const std::string&, const std::string&)> summary;
};

TEST_F(StoreTest, TheOtherFilesOfATransferAreSummedOnTheirOwnSide) {
  const std::vector<Side> sides = {
      {"download", [](auto& id, auto& files) { database::create_download("", id, "peer", "me", files); },
       database::update_bytes_transferred_file_to_receive, database::info_of_other_files_in_download},
      {"upload", [](auto& id, auto& files) { database::create_upload("", id, "me", "peer", files); },
       database::update_bytes_transferred_file_to_send, database::info_of_other_files_in_upload},
  };
  for (size_t s = 0; s < sides.size(); ++s) {
    const Side& side = sides[s];
    const Side& opposite = sides[1 - s];
    // The same ids on the other side must never mix in.
    opposite.store("t", {file("x", "1000"), file("y", "1000"), file("z", "1000"), file("w", "1000")});
    opposite.progress("y", 900);

    side.store("t", {file("x", "10"), file("y", "400"), file("z", "500")});
    side.progress("x", 7);
    side.progress("y", 100);
    side.progress("z", 250);
    side.store("one", {file("solo", "64")});

    struct Case { std::string transfer, moving, expected; };
    for (const Case& c : std::vector<Case>{
             {"t", "x", "{\"bytes_transferred\": \"350\", \"number_of_files\": \"3\", \"size_of_files\": \"910\"}"},
             {"t", "elsewhere", "{\"bytes_transferred\": \"357\", \"number_of_files\": \"3\", \"size_of_files\": \"910\"}"},
             {"one", "solo", "{\"bytes_transferred\": \"\", \"number_of_files\": \"1\", \"size_of_files\": \"64\"}"},
             {"none", "x", "{\"bytes_transferred\": \"\", \"number_of_files\": \"0\", \"size_of_files\": \"\"}"},
         }) {
      EXPECT_EQ(json::dump(side.summary(c.transfer, c.moving)), c.expected) << side.kind << " " << c.transfer;
    }
    store_test::exec_sql("delete from files_to_send");
    store_test::exec_sql("delete from files_to_receive");
  }
}

// A transfer of many files asks once per file and per progress event: the totals are
// read once in a while, yet a file whose count is stored since (one that arrived on
// the other lane, say) counts among the others at once, and the moving file never does.
TEST_F(StoreTest, ARecentSummaryFollowsTheCountsStoredSinceItsTotalsWereRead) {
  constexpr std::uint64_t kHour = 3600 * 1000;
  struct Side {
    const char* kind;
    std::function<void(const std::string&, const std::vector<Json>&)> store;
    std::function<void(const std::string&, uint64_t)> progress;
    std::function<Json(const std::string&, const std::string&)> exact;
    std::function<Json(const std::string&, const std::string&, std::uint64_t)> recent;
  };
  const std::vector<Side> sides = {
      {"download", [](auto& id, auto& files) { database::create_download("", id, "peer", "me", files); },
       database::update_bytes_transferred_file_to_receive, database::info_of_other_files_in_download,
       database::recent_info_of_other_files_in_download},
      {"upload", [](auto& id, auto& files) { database::create_upload("", id, "me", "peer", files); },
       database::update_bytes_transferred_file_to_send, database::info_of_other_files_in_upload,
       database::recent_info_of_other_files_in_upload},
  };
  for (const Side& side : sides) {
    const std::string t = std::string("recent ") + side.kind;
    const std::string solo = std::string("recent solo ") + side.kind;
    side.store(t, {file("x", "10"), file("y", "400"), file("z", "500")});
    side.progress("x", 7);
    side.progress("y", 100);
    side.progress("z", 250);
    side.store(solo, {file("solo", "64")});

    // Read first, they are the exact ones.
    struct Case { std::string transfer, moving; };
    for (const Case& c : std::vector<Case>{{t, "x"}, {t, "elsewhere"}, {solo, "solo"}, {"recent none", "x"}}) {
      EXPECT_EQ(json::dump(side.recent(c.transfer, c.moving, kHour)), json::dump(side.exact(c.transfer, c.moving)))
          << side.kind << " " << c.transfer << " " << c.moving;
    }

    // Within the hour the totals are not read again, yet they follow the counts stored since.
    side.progress("x", 10);
    side.progress("y", 400);
    struct Now { std::string moving, others; };
    for (const Now& c : std::vector<Now>{{"x", "650"}, {"y", "260"}, {"z", "410"}, {"elsewhere", "660"}}) {
      EXPECT_EQ(json::dump(side.recent(t, c.moving, kHour)),
                "{\"bytes_transferred\": \"" + c.others + "\", \"number_of_files\": \"3\", \"size_of_files\": \"910\"}")
          << side.kind << " " << c.moving;
      EXPECT_EQ(json::dump(side.recent(t, c.moving, kHour)), json::dump(side.exact(t, c.moving)))
          << side.kind << " " << c.moving;
    }
    // A count that goes down (a file fetched again from its start) is followed too.
    side.progress("y", 0);
    EXPECT_EQ(json::get_string(side.recent(t, "x", kHour), "bytes_transferred"), "250") << side.kind;
    // A file the receiver reports whole counts with its size.
    if (std::string(side.kind) == "upload") {
      database::mark_as_completed_files_to_send({Json{{"id", "z"}}}, "peer");
      EXPECT_EQ(json::get_string(side.recent(t, "x", kHour), "bytes_transferred"), "500");
      EXPECT_EQ(json::get_string(side.exact(t, "x"), "bytes_transferred"), "500");
    }
  }
}

}  // namespace
