/*
 * Builds the JSON record by which the page shows one chat. The chat row is read first, and its
 * type decides whether a transfer summary and a file list join it. For an upload or a download one
 * aggregate query fills "info", and a second query lists the files only while their count stays
 * within the limit; each file row passes through read_transfer_file_row into chat_file_record,
 * which picks the thumbnail. All queries of a record run on one connection, the caller's or one
 * borrowed for the call, and only chat_info without a connection takes the store lock.
 */
#include "store/chat_summary.h"

#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "store/rows.h"

namespace quorlin {
namespace database {
namespace {

const char kUploadThumbnail[] = "http://127.0.0.1:45002/thumbnail/v1/upload/";
const char kDownloadThumbnail[] = "http://127.0.0.1:45002/thumbnail/v1/download/";
const char kMissingImage[] = "images/missing_image.png";

// The size text of an outgoing file; anything but plain decimal digits that fit counts as 0.
uint64_t parsed_size(const std::string& text) {
  // UINT64_MAX has 20 digits, so a longer text cannot fit unless it is padded with zeros, and that
  // counts as 0 too.
  if (text.empty() || text.size() > 20) return 0;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. For the
    // digit 6 the bound is 1844674407370955160: one more would give 18446744073709551616, just
    // past the largest value.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The two queries of one transfer direction. Both take the transfer's id as first parameter, and
// files_sql takes the row limit as second. Columns are read by name, so an alias changed here must
// change in add_transfer or read_transfer_file_row as well.
struct TransferTables {
  const char* summary_sql;
  const char* files_sql;
};

// An upload shows stopped while one of its files that a stop cut has not moved since.
const TransferTables kUploadTables = {
    "select  count(*) as ccount, total(max(filesize, 0)) as ssum, min(filename) as minfilename , max(filename) as "
    "maxfilename, total(max(bytes_transferred, 0)) as bsum, total(status = 'stopped' and bytes_transferred <> "
    "filesize) as fstopped from files_to_send where upload_id = ? ",
    "select id, filename, filesize, date_created, bytes_transferred, sent, fileurl, status  from files_to_send "
    "where upload_id = ? order by date_created asc, id asc limit ?  ;"};
// A download failed when one of its files ended in an error; the page shows that
// after a reload too, with the number of its files that did not arrive whole: those
// failed, and those still waiting or never begun. One that the person stopped before
// all its bytes came is stopped, not failed, until it moves again. Its files queued
// wait for their turn, or for their sender.
const TransferTables kDownloadTables = {
    "select  count(*) as ccount, total(max(filesize, 0)) as ssum, min(filename) as minfilename , max(filename) as "
    "maxfilename, total(max(bytes_transferred, 0)) as bsum, total(status = 'error') as ffailed, "
    "total(status = 'stopped' and bytes_transferred <> filesize) as fstopped, "
    "total(not (status in ('arrived', 'complete', 'complete_sent', "
    "'stopped') and bytes_transferred = filesize)) as fmissing, total(status = 'queued') as fqueued "
    "from files_to_receive where download_id = ? ",
    "select id, filename, filesize, date_created, bytes_transferred, sent, fileurl, status  from files_to_receive "
    "where download_id = ? order by date_created asc, id asc limit ?  ;"};

// Fills "info" and "files" of a file chat's record.
void add_transfer(SQLite::Database& connection, const TransferTables& tables, const std::string& id,
                  const std::string& type, Json& record) {
  // An aggregate without "group by" gives one row even when no file matches, so a transfer without
  // file rows still gets its summary, with a count of 0.
  SQLite::Statement summary(connection, tables.summary_sql);
  summary.bind(1, id);
  int64_t count = 0;
  Json info = Json::object();
  if (summary.executeStep()) {
    count = summary.getColumn("ccount").getInt64();
    info["number_of_files"] = std::to_string(static_cast<uint64_t>(count));
    info["size_of_files"] = size_total_text(summary.getColumn("ssum"));
    info["bytes_transferred"] = size_total_text(summary.getColumn("bsum"));
    info["minfilename"] = summary.getColumn("minfilename").getString();
    info["maxfilename"] = summary.getColumn("maxfilename").getString();
    info["stopped_files"] = size_total_text(summary.getColumn("fstopped"));
    if (type == "download") {
      // The missing files are told only once a file has failed. With one file in error, two
      // queued, one stopped halfway and one arrived whole, fmissing is 4 and is reported; without
      // the one in error it would be 3, yet "failed_files" stays "0".
      const bool failed = summary.getColumn("ffailed").getDouble() > 0;
      info["failed_files"] = failed ? size_total_text(summary.getColumn("fmissing")) : std::string("0");
      info["queued_files"] = size_total_text(summary.getColumn("fqueued"));
    }
  }
  info["type"] = type;
  record["info"] = info;
  // With 11 files the record keeps the empty "files" array that chat_info_impl put there; with 10
  // all of them are listed.
  if (count > kChatFileListLimit) return;

  SQLite::Statement files(connection, tables.files_sql);
  files.bind(1, id);
  // Bound as text; SQLite turns it into the integer that LIMIT needs.
  files.bind(2, std::to_string(kChatFileListLimit));
  while (files.executeStep()) record["files"].push_back(chat_file_record(read_transfer_file_row(files), type));
}

}  // namespace

// The query must stand on a row, that is, after executeStep returned true. Integer columns are
// read as decimal text, so sizes and dates go to the page as strings.
TransferFileRow read_transfer_file_row(SQLite::Statement& query) {
  TransferFileRow row;
  row.id = query.getColumn("id").getString();
  row.filename = query.getColumn("filename").getString();
  row.filesize = query.getColumn("filesize").getString();
  row.date_created = query.getColumn("date_created").getString();
  row.bytes_transferred = query.getColumn("bytes_transferred").getString();
  row.sent = query.getColumn("sent").getString();
  row.fileurl = query.getColumn("fileurl").getString();
  row.status = query.getColumn("status").getString();
  return row;
}

bool has_image_extension(const std::string& filename) {
  const auto dot = filename.rfind('.');
  std::string extension = dot == std::string::npos ? filename : filename.substr(dot + 1);
  // Folding by hand touches ASCII letters only and does not depend on the locale. "Photo.JPG"
  // gives "jpg" and counts as an image, "a.png.txt" gives "txt" and does not, and "photo." leaves
  // an empty extension.
  for (char& ch : extension) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return extension == "png" || extension == "jpg" || extension == "jpeg";
}

Json chat_file_record(const TransferFileRow& row, const std::string& type) {
  const bool image = has_image_extension(row.filename);
  bool has_thumbnail = false;
  std::string thumbnail;
  if (type == "upload") {
    // Goes by the size stored in the row, without a look at the disk. A negative size such as "-1"
    // is not plain digits, so parsed_size makes it 0 and there is no thumbnail.
    has_thumbnail = image && parsed_size(row.filesize) > 0;
    if (has_thumbnail) thumbnail = kUploadThumbnail + row.id;
  } else if (type == "download") {
    has_thumbnail = image;
    // The disk is asked each time a record is built, so the link replaces the placeholder on the
    // next reading after the bytes arrive. has_thumbnail is true in both cases.
    if (image) thumbnail = platform::file_size(row.fileurl) > 0 ? kDownloadThumbnail + row.id : kMissingImage;
  }
  Json record = Json::object();
  record["id"] = row.id;
  record["filename"] = row.filename;
  record["filesize"] = row.filesize;
  record["date_created"] = row.date_created;
  record["bytes_transferred"] = row.bytes_transferred;
  record["sent"] = row.sent;
  record["filepath"] = row.fileurl;
  record["type"] = type;
  record["thumbnail"] = thumbnail;
  record["has_thumbnail"] = has_thumbnail;
  if (type == "download" || type == "upload") record["state"] = row.status;
  return record;
}

Json chat_info_impl(const std::string& id, const Connection& connection) {
  trace("chat info impl");
  // Filled only when the caller gave no connection. It lives to the end of the function because
  // conn refers to the connection it holds.
  std::optional<PooledConnection> borrowed;
  if (!connection) borrowed.emplace();
  SQLite::Database& conn = connection ? *connection : **borrowed;

  Json record = Json::object();
  // Preset so that an id without a row still yields each member; its empty type then matches
  // neither transfer branch below.
  for (const char* member : {"sender", "receiver", "type", "data", "date_created", "date_updated", "account", "sent"})
    record[member] = "";
  SQLite::Statement query(conn,
                          "select id, sender, receiver, type, data,  date_created, date_updated, account, sent from "
                          "chats where id = ?");
  query.bind(1, id);
  while (query.executeStep()) {
    // Column 0 is the id, which is set from the argument below. The names must stand in the order
    // of the select list, since the columns are taken by position.
    int column = 1;
    for (const char* member :
         {"sender", "receiver", "type", "data", "date_created", "date_updated", "account", "sent"})
      record[member] = query.getColumn(column++).getString();
  }
  record["id"] = id;
  // Stays null for a chat that is not a transfer; add_transfer replaces it otherwise.
  record["info"] = nullptr;
  record["files"] = Json::array();

  const std::string type = json::get_string(record, "type");
  if (type == "upload") add_transfer(conn, kUploadTables, id, type, record);
  if (type == "download") add_transfer(conn, kDownloadTables, id, type, record);

  std::cout << "release get chats impl" << std::endl;
  return record;
}

Json chat_info(const std::string& id, const Connection& connection) {
  if (connection) return chat_info_impl(id, connection);
  std::lock_guard<std::mutex> lock(mutex_db);
  trace("chat info");
  // The null connection makes chat_info_impl borrow its own, which it gives back before this lock
  // is released.
  return chat_info_impl(id, nullptr);
}

}  // namespace database
}  // namespace quorlin
