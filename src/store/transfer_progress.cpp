#include "store/transfer_progress.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <SQLiteCpp/VariadicBind.h>

#include "foundation/time_random.h"
#include "store/db.h"
#include "store/rows.h"

namespace quorlin {
namespace database {
namespace {

struct side_tables {
  const char* others;  // bytes of the other files
  const char* totals;  // files, their size and their bytes
  const char* own;     // bytes of the moving file
  const char* file;    // a file's transfer, bytes and size, by the file's id
};

// Sums through total() of non-negative values: sum() fails on an integer overflow,
// and a peer's offer once could store any size.
const side_tables download_side = {
    "select case when count(*) then total(max(bytes_transferred, 0)) end as ssum from files_to_receive "
    "where download_id = ? and id <> ?",
    "select count(id), case when count(*) then total(max(filesize, 0)) end, total(max(bytes_transferred, 0)) "
    "from files_to_receive where download_id = ?",
    "select max(bytes_transferred, 0) from files_to_receive where download_id = ? and id = ?",
    "select download_id, max(bytes_transferred, 0), max(filesize, 0) from files_to_receive where id = ?"};
const side_tables upload_side = {
    "select case when count(*) then total(max(bytes_transferred, 0)) end as ssum from files_to_send "
    "where upload_id = ? and id <> ?",
    "select count(id), case when count(*) then total(max(filesize, 0)) end, total(max(bytes_transferred, 0)) "
    "from files_to_send where upload_id = ?",
    "select max(bytes_transferred, 0) from files_to_send where upload_id = ? and id = ?",
    "select upload_id, max(bytes_transferred, 0), max(filesize, 0) from files_to_send where id = ?"};

// A total read as a count within 0 .. 2^63-1.
std::uint64_t total_count(const SQLite::Column& column) {
  const std::string text = size_total_text(column);
  return text.empty() ? 0 : std::stoull(text);
}

// Totals of a transfer as last read: a transfer of many files asks once per file,
// and summing every row each time would cost as much as the files themselves.
struct totals {
  std::int64_t files = 0;
  std::uint64_t size = 0, bytes = 0;
  bool any = false;  // false: no row, and the sums are ""
  std::uint64_t read_at = 0;
};

// Guarded by mutex_db; never destroyed, as the store is used until the process ends.
std::map<std::pair<const side_tables*, std::string>, totals>& remembered() {
  static auto* kept = new std::map<std::pair<const side_tables*, std::string>, totals>;
  return *kept;
}

Json exact_summary(SQLite::Database& conn, const side_tables& side, const std::string& transfer_id,
                   const std::string& file_id) {
  Json summary = Json::object();
  SQLite::Statement others(conn, side.others);
  SQLite::bind(others, transfer_id, file_id);
  summary["bytes_transferred"] = others.executeStep() ? size_total_text(others.getColumn(0)) : std::string();

  SQLite::Statement count(conn, side.totals);
  count.bind(1, transfer_id);
  const bool row = count.executeStep();
  summary["number_of_files"] = row ? count.getColumn(0).getString() : std::string("0");
  summary["size_of_files"] = row ? size_total_text(count.getColumn(1)) : std::string();
  return summary;
}

totals read_totals(SQLite::Database& conn, const side_tables& side, const std::string& transfer_id,
                   std::uint64_t now) {
  totals read;
  read.read_at = now;
  SQLite::Statement count(conn, side.totals);
  count.bind(1, transfer_id);
  if (count.executeStep()) {
    read.files = count.getColumn(0).getInt64();
    read.any = read.files > 0;
    read.size = total_count(count.getColumn(1));
    read.bytes = total_count(count.getColumn(2));
  }
  return read;
}

Json other_files_summary(const side_tables& side, const std::string& transfer_id, const std::string& file_id,
                         std::uint64_t max_age_ms) {
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  if (max_age_ms == 0) return exact_summary(*conn, side, transfer_id, file_id);

  const std::uint64_t now = milliseconds_since_epoch();
  auto& kept = remembered();
  for (auto it = kept.begin(); it != kept.end();) {
    it = now - it->second.read_at > max_age_ms ? kept.erase(it) : std::next(it);
  }
  const auto key = std::make_pair(&side, transfer_id);
  auto found = kept.find(key);
  if (found == kept.end()) found = kept.emplace(key, read_totals(*conn, side, transfer_id, now)).first;
  const totals& t = found->second;

  // The totals follow every count stored through the store's writers of one file
  // (count_changing), so they hold what stands now; the moving file's own bytes are
  // read now, and what is left are the others'.
  CachedStatement own(conn, side.own);
  SQLite::bind(*own, transfer_id, file_id);
  const bool listed = own->executeStep();
  const std::uint64_t own_bytes = listed ? static_cast<std::uint64_t>(own->getColumn(0).getInt64()) : 0;
  const bool others = t.files > (listed ? 1 : 0);

  Json summary = Json::object();
  const std::uint64_t others_bytes = t.bytes > own_bytes ? t.bytes - own_bytes : 0;
  summary["bytes_transferred"] = others ? std::to_string(others_bytes) : std::string();
  summary["number_of_files"] = std::to_string(t.files);
  summary["size_of_files"] = t.any ? std::to_string(t.size) : std::string();
  return summary;
}

void count_changing(const side_tables& side, SQLite::Database& conn, const std::string& file_id,
                    const std::optional<std::uint64_t>& bytes) {
  auto& kept = remembered();
  if (kept.empty()) return;
  SQLite::Statement file(conn, side.file);
  file.bind(1, file_id);
  if (!file.executeStep()) return;
  const auto found = kept.find(std::make_pair(&side, file.getColumn(0).getString()));
  if (found == kept.end()) return;
  const auto before = static_cast<std::uint64_t>(file.getColumn(1).getInt64());
  const std::uint64_t after = bytes ? *bytes : static_cast<std::uint64_t>(file.getColumn(2).getInt64());
  totals& t = found->second;
  t.bytes = after >= before ? t.bytes + (after - before) : (t.bytes > before - after ? t.bytes - (before - after) : 0);
}

}  // namespace

void received_count_changing(SQLite::Database& conn, const std::string& file_id, std::uint64_t bytes) {
  count_changing(download_side, conn, file_id, bytes);
}

void sent_count_changing(SQLite::Database& conn, const std::string& file_id, std::optional<std::uint64_t> bytes) {
  count_changing(upload_side, conn, file_id, bytes);
}

void forget_remembered_totals() { remembered().clear(); }

Json info_of_other_files_in_download(const std::string& download_id, const std::string& file_id) {
  trace("info of other files in download");
  return other_files_summary(download_side, download_id, file_id, 0);
}

Json info_of_other_files_in_upload(const std::string& upload_id, const std::string& file_id) {
  trace("info of other files in upload");
  return other_files_summary(upload_side, upload_id, file_id, 0);
}

Json recent_info_of_other_files_in_download(const std::string& download_id, const std::string& file_id,
                                            std::uint64_t max_age_ms) {
  trace("info of other files in download");
  return other_files_summary(download_side, download_id, file_id, max_age_ms);
}

Json recent_info_of_other_files_in_upload(const std::string& upload_id, const std::string& file_id,
                                          std::uint64_t max_age_ms) {
  trace("info of other files in upload");
  return other_files_summary(upload_side, upload_id, file_id, max_age_ms);
}

}  // namespace database
}  // namespace quorlin
