/*
 * Stores chats, keeps their delivery flag and lists them for the page. create_chat writes the chat
 * and the peer's device row in one transaction; the two mark functions set the flag by which
 * get_recent_unsent_chats chooses. get_chats_for_peer collects a page of ids under the store lock,
 * lets it go, and then has chat_info build each record, which takes the lock anew. Apart from the
 * store, guarded by mutex_db, the only shared state is the clock that paces the progress events.
 */
#include "store/chats.h"

#include <atomic>
#include <iostream>
#include <limits>
#include <mutex>

#include <SQLiteCpp/VariadicBind.h>

#include "foundation/time_random.h"
#include "foundation/utf8.h"
#include "platform/platform.h"
#include "store/chat_summary.h"
#include "store/db.h"
#include "store/devices.h"
#include "store/rows.h"
#include "store/settings.h"

namespace quorlin {
namespace database {
namespace {

constexpr int kChatPageSize = 20;
constexpr uint64_t kFeedbackInterval = 1000;

// Atomic, since a listing may read it on one thread while set_listing_clock replaces it on
// another.
std::atomic<milliseconds_clock> listing_clock{milliseconds_since_epoch};

std::string last_message_for(const std::string& type, const std::string& data) {
  if (type == "download") return "_new_files";
  if (type == "upload") return "_sent_some_files";
  return utf8::prefix(data, last_message_preview);
}

std::string feedback_for_peer(const std::string& peer_id, const std::string& feedback) {
  Json event = Json::object();
  event["action"] = "feedback_for_peer";
  event["peer_id"] = peer_id;
  event["feedback"] = feedback;
  return json::dump(event);
}

}  // namespace

bool create_chat(const std::string& account, const std::string& id, const std::string& sender,
                 const std::string& receiver, const std::string& type, const std::string& data) {
  trace("create chat");
  // Read before the store lock: the settings lock comes first in the lock order.
  const std::string self = settings::get_deviceid();
  bool written = false;
  std::string unread_failure;
  {
    std::lock_guard<std::mutex> lock(mutex_db);
    PooledConnection conn;
    // The chat and the peer's row are committed together by end(). If the peer update throws, the
    // destructor still tries END TRANSACTION first and rolls back only when that fails, so the
    // chat row may be kept.
    StoreTransaction transaction(*conn);
    // One time for all the dates written here. It is bound as text, and the integer affinity of
    // the date columns stores it as a number.
    const std::string now = std::to_string(milliseconds_since_epoch());

    // A replaced row is deleted and inserted afresh, so the column not named here, sent, falls
    // back to its default '' and the chat counts as unsent again.
    SQLite::Statement insert(*conn,
                             "insert or replace into chats (id, sender, receiver, type, data, date_created, "
                             "date_updated, account) values(?,?,?,?,?,?,?,?);");
    SQLite::bind(insert, id, sender, receiver, type, data, now, now, account);
    written = insert.exec() > 0;

    if (written) {
      SQLite::Statement peer(
          *conn, "update devices set last_message = ?,date_last_message = ?, date_updated = ? where id = ?");
      SQLite::bind(peer, last_message_for(type, data), now, now, sender == self ? receiver : sender);
      peer.exec();
    }
    if (written && sender != self) {
      // The chat is stored; a failed count only leaves the unread badge behind.
      try {
        SQLite::Statement unread(*conn, "update devices set unread = (unread + 1) where id = ?");
        unread.bind(1, sender);
        unread.exec();
      } catch (const SQLite::Exception& e) {
        unread_failure = e.what();
        std::cout << "sqlite: cannot count the unread chat: " << unread_failure << std::endl;
      }
    }
    transaction.end();
  }
  // Shown after the block above has ended, so the store lock and the connection are free while the
  // alert is up.
  if (!unread_failure.empty()) platform::show_alert("sqlite", unread_failure);
  return written;
}

bool mark_chat_as_sent(const std::string& id) {
  trace("mark chat as sent");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  // sent is a text column, so the 1 is stored as "1". An id without a row changes nothing and the
  // answer is still true.
  SQLite::Statement update(*conn, "update chats set sent=1, date_updated = ? where id = ?");
  SQLite::bind(update, std::to_string(milliseconds_since_epoch()), id);
  update.exec();
  return true;
}

void delete_chat(const std::string& id) {
  trace("deleting chat " + id);
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  delete_with_id(*conn, {"delete from chats where id = ? "}, id);
}

bool mark_chat_as_unsent(const std::string& id) {
  trace("mark chat as unsent");
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  const std::string now = std::to_string(milliseconds_since_epoch());
  // Both statements take the time first and the id second, which lets one loop bind them. An
  // upload's files carry the chat's id as upload_id; for other chats the first statement finds no
  // rows.
  for (const char* sql : {"update files_to_send set sent=0, bytes_transferred = 0, status = '', date_updated = ? "
                          "where upload_id = ?",
                          "update chats set sent=0, date_updated = ? where id = ?"}) {
    SQLite::Statement update(*conn, sql);
    SQLite::bind(update, now, id);
    update.exec();
  }
  return true;
}

std::vector<Json> get_recent_unsent_chats(const std::string& receiver, const std::string& type) {
  trace("get recent unsent chats " + type);
  std::lock_guard<std::mutex> lock(mutex_db);
  PooledConnection conn;
  // The literal 1 is compared as text with the text column, so both '' and '0' pass as unsent.
  SQLite::Statement query(*conn,
                          "select id, sender, receiver, type, data, account  from chats where receiver = ? and sent "
                          "!= 1 and type = ? order by date_created asc limit 10");
  SQLite::bind(query, receiver, type);
  return read_objects(query, {"id", "sender", "receiver", "type", "data", "account"});
}

std::vector<Json> get_chats_for_peer(const std::string& account, const std::string& peer_id, uint64_t start) {
  trace("get chats for peer");
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_db);
    PooledConnection conn;
    // Chats stored in the same millisecond keep the order they were stored in, so
    // that pages of the history neither repeat nor skip one.
    SQLite::Statement query(*conn,
                            "select id from chats where (sender = ? or receiver = ?)  and account = ? order by "
                            "date_created desc, rowid desc limit ? offset ?;");
    // SQLite takes a signed offset and treats a negative one as 0. Without the cap a start above
    // this value would turn negative and bring the newest page instead of an empty one.
    const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    SQLite::bind(query, peer_id, peer_id, account, kChatPageSize,
                 static_cast<int64_t>(start < largest ? start : largest));
    while (query.executeStep()) ids.push_back(query.getColumn(0).getString());
  }

  // Each chat is summarised under a hold of the store lock of its own, so the
  // progress events go to the page while the lock is free.
  std::vector<Json> chats;
  // Loaded once, so that a whole listing is measured by the same clock even if it is replaced
  // meanwhile.
  const milliseconds_clock clock = listing_clock.load();
  uint64_t last_report = clock();
  int done = 0;
  for (const auto& id : ids) {
    const uint64_t now = clock();
    // The first test guards the unsigned subtraction: if the clock steps back from 5000 to 4900,
    // the difference would wrap to a huge number and send an event at once. A gap of exactly 1000
    // is not enough, 1001 is.
    if (now > last_report && now - last_report > kFeedbackInterval) {
      // The total is the page size, not the number of ids found: a peer with 7 chats can see
      // "3/20".
      const std::string event = feedback_for_peer(
          peer_id, "loading chats..." + std::to_string(done) + "/" + std::to_string(kChatPageSize));
      std::cout << event << std::endl;
      platform::to_native(event);
      last_report = now;
    }
    ++done;
    // The lock was free since the ids were read, so a chat may have been deleted by now; it then
    // appears with its id and empty members.
    chats.push_back(chat_info(id));
  }
  // Sent for an empty listing too, so the page's progress text is cleared in that case as well.
  const std::string closing = feedback_for_peer(peer_id, "");
  platform::to_native(closing);
  std::cout << closing << std::endl;
  return chats;
}

void set_listing_clock(milliseconds_clock clock) { listing_clock.store(clock ? clock : milliseconds_since_epoch); }

}  // namespace database
}  // namespace quorlin
