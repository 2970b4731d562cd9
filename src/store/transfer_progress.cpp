#include "store/transfer_progress.h"

#include <mutex>

#include <SQLiteCpp/VariadicBind.h>

#include "store/db.h"
#include "store/rows.h"

namespace quorlin {
namespace database {
namespace {

Json other_files_summary(const char* others_sql, const char* totals_sql, const std::string& transfer_id,
                         const std::string& file_id) {
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  Json summary = Json::object();

  SQLite::Statement others(*conn, others_sql);
  SQLite::bind(others, transfer_id, file_id);
  summary["bytes_transferred"] = others.executeStep() ? size_total_text(others.getColumn(0)) : std::string();

  SQLite::Statement totals(*conn, totals_sql);
  totals.bind(1, transfer_id);
  const bool row = totals.executeStep();
  summary["number_of_files"] = row ? totals.getColumn(0).getString() : std::string("0");
  summary["size_of_files"] = row ? size_total_text(totals.getColumn(1)) : std::string();
  return summary;
}

}  // namespace

Json info_of_other_files_in_download(const std::string& download_id, const std::string& file_id) {
  trace("info of other files in download");
  return other_files_summary(
      "select case when count(*) then total(max(bytes_transferred, 0)) end as ssum from files_to_receive where download_id = ? and id <> ?",
      "select count(id), case when count(*) then total(max(filesize, 0)) end as ssum from files_to_receive where download_id = ?", download_id, file_id);
}

Json info_of_other_files_in_upload(const std::string& upload_id, const std::string& file_id) {
  trace("info of other files in upload");
  return other_files_summary("select case when count(*) then total(max(bytes_transferred, 0)) end as ssum from files_to_send where upload_id = ? and id <> ?",
                             "select count(id), case when count(*) then total(max(filesize, 0)) end as ssum from files_to_send where upload_id = ?",
                             upload_id, file_id);
}

}  // namespace database
}  // namespace quorlin
