// Device records.
#include "store/devices.h"

#include <iostream>
#include <mutex>

#include "foundation/time_random.h"
#include "foundation/thread_label.h"
#include "foundation/utf8.h"
#include "platform/platform.h"
#include "store/db.h"
#include "store/rows.h"

namespace quorlin {
namespace database {
namespace {

// Runs an update of one device's row: the current time is its first parameter, the id its second.
void update_with_stamp(const char* statement, const std::string& device_id) {
  PooledConnection conn;
  SQLite::Statement update(*conn, statement);
  update.bind(1, std::to_string(milliseconds_since_epoch()));
  update.bind(2, device_id);
  update.exec();
}

// The digest pinned to the device, "" for none. Pins are kept apart from the device
// rows: the purge forgets a device that was away, never the certificate it showed.
std::string pinned_digest(SQLite::Database& conn, const std::string& device_id) {
  SQLite::Statement select(conn, "select certificate from device_certificates where id = ?");
  select.bind(1, device_id);
  return select.executeStep() ? select.getColumn(0).getString() : "";
}

// Pins digest to the device unless a digest is pinned to it already.
void pin_digest(SQLite::Database& conn, const std::string& device_id, const std::string& digest) {
  SQLite::Statement insert(conn, "insert or ignore into device_certificates (id, certificate) values(?, ?)");
  insert.bind(1, device_id);
  insert.bind(2, digest);
  insert.exec();
}

// The one column that statement selects of the device's row, as text; "" without a row.
std::string device_text(const char* statement, const std::string& device_id) {
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  SQLite::Statement select(*conn, statement);
  select.bind(1, device_id);
  return select.executeStep() ? select.getColumn(0).getString() : "";
}

// What write_device did to the device's row.
enum class row_written { not_at_all, first, described, otherwise };

// Writes the device's row when it is new or differs.
row_written write_device(const std::string& device_id, const std::string& sysinfo, const std::string& alias,
                         const std::string& address, const std::string& certificate) {
  std::lock_guard<std::mutex> lock(mutex_db);
  const std::string now = std::to_string(milliseconds_since_epoch());
  std::string stored_alias, stored_sysinfo, last_message, last_ip, stored_certificate, date_last_message = "0",
                                                                                       unread = "0";
  bool known = false;
  try {
    PooledConnection conn;
    SQLite::Statement select(
        *conn, "select alias, last_message, date_last_message, unread, last_ip, sysinfo from devices where id = ?");
    select.bind(1, device_id);
    if (select.executeStep()) {
      known = true;
      stored_alias = select.getColumn(0).getString();
      last_message = select.getColumn(1).getString();
      date_last_message = select.getColumn(2).getString();
      unread = select.getColumn(3).getString();
      last_ip = select.getColumn(4).getString();
      stored_sysinfo = select.getColumn(5).getString();
    }
    stored_certificate = pinned_digest(*conn, device_id);
    // The stored address is where the next start looks for the device first: only
    // the holder of its first certificate may move it.
    std::string new_address = address;
    if (!stored_certificate.empty() && certificate != stored_certificate && address != last_ip) {
      std::cout << "device " << device_id << " stays at its stored address, not " << address
                << ": the certificate does not match" << std::endl;
      new_address = last_ip;
    }
    const std::string new_certificate = stored_certificate.empty() ? certificate : stored_certificate;
    const bool described = known && (stored_alias != alias || stored_sysinfo != sysinfo);
    if (!described && stored_alias == alias && last_ip == new_address && stored_certificate == new_certificate)
      return row_written::not_at_all;

    StoreTransaction transaction(*conn);
    if (stored_certificate.empty() && !new_certificate.empty()) pin_digest(*conn, device_id, new_certificate);
    SQLite::Statement insert(*conn,
                             "insert or replace into devices (id, sysinfo, alias, date_updated, last_message, "
                             "date_last_message, unread, last_ip) values(?, ?, ?, ?, ?, ?, ?, ?);");
    insert.bind(1, device_id);
    insert.bind(2, sysinfo);
    insert.bind(3, alias);
    insert.bind(4, now);
    insert.bind(5, last_message);
    insert.bind(6, date_last_message);
    insert.bind(7, unread);
    insert.bind(8, new_address);
    insert.exec();
    transaction.end();
    return !known ? row_written::first : described ? row_written::described : row_written::otherwise;
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot store device " << device_id << ": " << e.what() << std::endl;
  }
  return row_written::not_at_all;
}

}  // namespace

void create_device(const std::string& device_id, const std::string& sysinfo, const std::string& alias,
                   const std::string& address, const std::string& certificate) {
  trace("create device");
  // A new name or system of a known peer shows in its row and its open chat. A new
  // address comes with its session, which tells the page, as does a first record
  // made before the session; one made once the session told the page (later than
  // the session began) is news to the page.
  const row_written written = write_device(device_id, sysinfo, alias, address, certificate);
  if (written == row_written::described ||
      (written == row_written::first && !session_address(device_id).empty())) {
    platform::to_native(json::dump(Json{{"action", "peers_updated"}}));
  }
}

std::string get_device_certificate(const std::string& device_id) {
  trace("get device certificate");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  return pinned_digest(*conn, device_id);
}

void keep_device_certificate(const std::string& device_id, const std::string& digest) {
  trace("keep device certificate");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  SQLite::Statement recorded(*conn, "select 1 from devices where id = ?");
  recorded.bind(1, device_id);
  if (recorded.executeStep()) pin_digest(*conn, device_id, digest);
}

void delete_device(const std::string& device_id) {
  trace("deleting device " + device_id);
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  delete_with_id(*conn, {"delete from devices where id = ? "}, device_id);
}

void refresh_device(const std::string& device_id) {
  trace("refresh device");
  std::lock_guard<std::mutex> lock(mutex_db);
  try {
    update_with_stamp("update devices set date_updated = ? where id = ?", device_id);
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot refresh device " << device_id << ": " << e.what() << std::endl;
  }
}

void clear_unread(const std::string& device_id) {
  trace("clear unread");
  std::lock_guard<std::mutex> lock(mutex_db);
  update_with_stamp("update devices set unread = 0, date_updated = ? where id = ?", device_id);
}

int sum_unread() {
  trace("sum unread");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  SQLite::Statement sum(*conn, "select sum(unread) from devices;");
  return sum.executeStep() ? sum.getColumn(0).getInt() : 0;
}

std::string get_last_ip_for_device(const std::string& device_id) {
  trace("get last ip for device");
  return device_text("select  last_ip from devices where id = ?", device_id);
}

acquaintance acquaintance_of(const std::string& device_id, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_db);
  acquaintance known;
  try {
    PooledConnection conn;
    SQLite::Statement select(*conn,
                             "select exists(select 1 from devices where id = ?), "
                             "exists(select 1 from devices where last_ip = ? and last_ip <> '')");
    select.bind(1, device_id);
    select.bind(2, address);
    if (select.executeStep()) {
      known.device = select.getColumn(0).getInt() != 0;
      known.address = select.getColumn(1).getInt() != 0;
    }
  } catch (const std::exception& e) {
    std::cout << "cannot look up device " << device_id << ": " << e.what() << std::endl;
  }
  return known;
}

std::vector<std::string> get_old_ips() {
  trace("get old ips");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  std::cout << "get_old_ips is running in thread " << thread_label() << std::endl;
  std::vector<std::string> addresses;
  try {
    SQLite::Statement select(
        *conn, "select distinct last_ip from devices where last_ip <>  '' order by date_updated desc limit 10");
    while (select.executeStep()) addresses.push_back(select.getColumn(0).getString());
  } catch (const SQLite::Exception& e) {
    std::cout << "sqlite " << e.what() << std::endl;
  }
  return addresses;
}

std::vector<Json> get_new_devices(uint64_t since) {
  trace("get new devices");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  // 0 lists every device, also one never stamped.
  const std::string comparison = since == 0 ? ">=" : ">";
  // A last message that says only that files came or went names its transfer, so
  // that the page can tell how that transfer stands (failed, done) after a restart.
  SQLite::Statement select(
      *conn,
      "select id, alias, sysinfo, date_updated, last_message, date_last_message, unread, last_ip, "
      "case when last_message in ('_new_files', 'New Files') then (select d.id from downloads d where d.sender = "
      "devices.id order by d.date_created desc limit 1) when last_message in ('_sent_some_files', 'Sent some "
      "files') then (select u.id from uploads u where u.receiver = devices.id order by u.date_created desc limit "
      "1) end from devices where date_updated " +
          comparison + " ?");
  select.bind(1, std::to_string(since));
  std::vector<Json> devices;
  while (select.executeStep()) {
    const std::string id = select.getColumn(0).getString();
    Json device{{"id", id},
                {"alias", select.getColumn(1).getString()},
                {"sys_info", select.getColumn(2).getString()},
                {"date_updated", select.getColumn(3).getString()},
                {"last_message", utf8::prefix(select.getColumn(4).getString(), last_message_preview)},
                {"date_last_message", select.getColumn(5).getString()},
                {"unread", select.getColumn(6).getString()},
                {"ip", session_address(id)}};
    const std::string transfer = select.getColumn(8).getString();
    if (!transfer.empty()) device["last_transfer"] = transfer;
    devices.push_back(std::move(device));
  }
  return devices;
}

Json get_device(const std::string& device_id) {
  trace("get device");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  SQLite::Statement select(*conn, "select id, alias, sysinfo, date_updated, last_ip from devices where id = ?");
  select.bind(1, device_id);
  if (!select.executeStep()) return Json();
  const std::string id = select.getColumn(0).getString();
  return Json{{"id", id},
              {"alias", select.getColumn(1).getString()},
              {"sys_info", select.getColumn(2).getString()},
              {"date_updated", select.getColumn(3).getString()},
              {"ip", session_address(id)}};
}

}  // namespace database
}  // namespace quorlin
