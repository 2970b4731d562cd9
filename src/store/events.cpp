// The usage-event log.
#include "store/events.h"

#include <iostream>
#include <mutex>

#include "foundation/time_random.h"
#include "platform/platform.h"
#include "store/db.h"
#include "store/settings.h"

namespace quorlin {
namespace events {
namespace {

// Builds the fields common to every event. It reads settings, whose lock comes before the store
// lock, so it must run before mutex_db is taken; the log functions keep that order by building the
// event as log_event's argument.
Json usage_event(const std::string& name) {
  return Json{{"os", platform::os()},
              {"device_id", settings::get_deviceid()},
              {"version", settings::get_version()},
              {"date_created", std::to_string(milliseconds_since_epoch())},
              {"event", name}};
}

Json file_event(const std::string& name, uint64_t number_of_files, uint64_t size_of_files,
                const std::string& mime_type) {
  Json event = usage_event(name);
  event["number_of_files"] = std::to_string(number_of_files);
  event["size_of_files"] = std::to_string(size_of_files);
  event["mime_type"] = mime_type;
  return event;
}

}  // namespace

void log_chat_event() { database::log_event(usage_event("chat")); }

void log_filedownload_event(uint64_t number_of_files, uint64_t size_of_files, const std::string& mime_type) {
  database::log_event(file_event("file_download", number_of_files, size_of_files, mime_type));
}

void log_fileupload_event(uint64_t number_of_files, uint64_t size_of_files, const std::string& mime_type) {
  database::log_event(file_event("file_upload", number_of_files, size_of_files, mime_type));
}

void log_newdevice_event() { database::log_event(usage_event("new_device")); }

}  // namespace events

namespace database {

void log_event(const Json& event) {
  trace("log event");
  const std::string& date_created = json::get_string(event, "date_created");
  // Millisecond times have 13 digits from 2001 to 2286, such as 1700000000000, and at equal length
  // their text order is their time order. An event without a date reads as "" and is dropped here.
  if (date_created.size() != 13) {
    std::cout << "usage event without a valid date not stored" << std::endl;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_db);
  // A store failure is only printed, so a lost event does not fail the caller.
  try {
    PooledConnection conn;
    SQLite::Statement insert(*conn, "insert or replace into events (id, event, date_created) values(?, ?, ?);");
    insert.bind(1, date_created);
    insert.bind(2, json::dump(event));
    insert.bind(3, date_created);
    insert.exec();
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot store usage event: " << e.what() << std::endl;
  }
}

// Deletes what is dated up to the watermark, then returns later events, oldest first. With events
// at 1700000000001, 1700000000002 and 1700000000003, a watermark of 1700000000002 removes two and
// returns the third.
std::vector<Json> get_unsent_events(uint64_t watermark) {
  trace("get unsent events");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  std::vector<Json> events;
  try {
    SQLite::Statement remove(*conn, "delete from events where date_created <= ? ;");
    remove.bind(1, std::to_string(watermark));
    remove.exec();
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot delete sent usage events: " << e.what() << std::endl;
  }
  // Runs even after a failed delete: the rows left behind are not above the watermark, so this
  // query passes over them.
  try {
    SQLite::Statement select(
        *conn, "select id, event, date_created from events where date_created > ? order by date_created asc limit 100;");
    select.bind(1, std::to_string(watermark));
    while (select.executeStep()) {
      Json event = json::parse(select.getColumn(1).getString());
      // A row that parses to null is skipped but still counts toward the limit of 100.
      if (!event.is_null()) events.push_back(std::move(event));
    }
  } catch (const SQLite::Exception& e) {
    std::cout << "cannot read usage events: " << e.what() << std::endl;
  }
  return events;
}

}  // namespace database
}  // namespace quorlin
