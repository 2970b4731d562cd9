#include "api/chat_creation.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <utility>

#include "api/reply.h"
#include "engine/delivery.h"
#include "foundation/mime.h"
#include "foundation/quitting.h"
#include "foundation/serial_worker.h"
#include "foundation/text.h"
#include "net/peer_address.h"
#include "net/ping_back.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "receive/temp_files.h"
#include "store/chat_summary.h"
#include "store/chats.h"
#include "store/devices.h"
#include "store/downloads.h"
#include "store/events.h"
#include "store/received_file_names.h"
#include "store/settings.h"
#include "store/uploads.h"

namespace quorlin {
namespace api {

namespace {

constexpr std::size_t inline_chat_limit = 100;
// A sender offers at most this many files a post; a longer list is no offer of ours.
constexpr std::size_t offer_entry_limit = 1000;
// Longer texts are refused rather than stored and shown whole.
constexpr std::size_t text_chat_limit = 64 * 1024;

// Chats too long to store before the reply, handled by one thread. The peers' wait
// in a line per host (its address; an IPv6 /64), however many device ids it holds,
// and hosts take turns by the bytes of their chats, so that a chat or offer of any
// host waits at most a round of the others, and a host's few short chats go in one
// turn beside hosts posting large offers. A host holds a few at most (a large upload's
// offer in its parts and a chat): one that posts offers faster than they are stored
// is told it is busy and sends them again later, and no request waits here for
// another peer's work, holding its server thread. A host holding none always finds a
// place, within a bound on the hosts and bytes held in all.
constexpr host_shares peer_chat_shares{4, 256, 32 * 1024 * 1024, 16 * 1024};
SerialWorker<quitting>& chat_worker = *new SerialWorker<quitting>("storing a chat", 0, peer_chat_shares);

// Chats refused as busy since the last line about them: a flood of them would fill the log.
struct busy_refusals {
  std::mutex lock;
  std::size_t unlogged = 0;
  std::chrono::steady_clock::time_point last_logged{};
};
constexpr auto busy_log_interval = std::chrono::seconds(10);

void note_busy(const std::string& id, const std::string& caller) {
  static auto* refusals = new busy_refusals;  // never destroyed: server threads may refuse at exit
  std::size_t count;
  {
    std::lock_guard<std::mutex> guard(refusals->lock);
    ++refusals->unlogged;
    const auto now = std::chrono::steady_clock::now();
    if (now - refusals->last_logged < busy_log_interval) return;
    refusals->last_logged = now;
    count = refusals->unlogged;
    refusals->unlogged = 0;
  }
  std::cout << "refused " << count << " chat(s) as busy, the latest " << id << " from " << caller << std::endl;
}

struct file_totals {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::string mime_type;  // of the last file

  void add(const std::string& filename, const std::string& filesize) {
    ++count;
    size += to_u64(filesize);
    mime_type = string_utils::mime_type(filename);
  }
};

// A size that the store and the transfers can hold: plain decimal digits, 0 to
// 2^63-1. A sign, a fraction, letters or an empty text would give a file of a
// wrong size reported complete, and a larger number overflows the store's sums.
bool is_file_size(const std::string& text) {
  if (text.empty() || text.size() > 19) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return text.size() < 19 || text <= "9223372036854775807";
}

// The error reply for a chat too large to store, whoever sent it; "" for one that fits.
std::string oversized(const Json& chat) {
  const std::string& type = json::get_string(chat, "type");
  const Json& data = json::member(chat, "data");
  if (type == "download" && json::array_items(json::member(data, "files")).size() > offer_entry_limit) {
    return error_reply("too_many_files");
  }
  if (type != "upload" && type != "download" && json::string_value(data).size() > text_chat_limit) {
    return error_reply("chat_too_long");
  }
  return "";
}

// Why the chat is not stored, as the error reply that says so; "" for a chat to store.
std::string refusal(const Json& chat, const std::string& caller) {
  const std::string id = string_utils::trim(json::get_string(chat, "id"));
  const std::string sender = string_utils::trim(json::get_string(chat, "sender"));
  const std::string receiver = string_utils::trim(json::get_string(chat, "receiver"));
  const std::string& type = json::get_string(chat, "type");
  if (id.empty()) return error_reply("empty_id");
  if (sender.empty()) return error_reply("empty_sender");
  if (receiver.empty()) return error_reply("empty_receiver");
  const std::string too_large = oversized(chat);
  if (!too_large.empty()) {
    std::cout << "refused chat " << id << " from " << caller << ": " << too_large << std::endl;
    return too_large;
  }
  if (!is_local(caller)) {
    if (receiver != settings::get_deviceid()) return error_reply("wrong_receiver");
    // An upload names local files that peers may then fetch: only this device makes one.
    if (type == "upload") {
      std::cout << "dropped chat " << id << " of type " << type << " from " << caller << std::endl;
      return json::dump(Json{{"status", "error"}});
    }
    if (!settings::is_peer_device_id(sender)) {
      std::cout << "dropped chat " << id << " from " << caller << ": sender " << sender << " is no peer" << std::endl;
      return error_reply("unknown_sender");
    }
  }
  if (type == "download") {
    for (const Json& entry : json::array_items(json::member(json::member(chat, "data"), "files"))) {
      if (!is_file_size(json::get_string(entry, "filesize"))) {
        std::cout << "refused offer " << id << " from " << caller << ": a file size is not a size" << std::endl;
        return error_reply("invalid_filesize");
      }
    }
  }
  return "";
}

}  // namespace

std::string create_chat(Json chat, std::string caller) {
  const std::string id = json::get_string(chat, "id");
  // Told to every caller, the page included: such a chat is never stored.
  Json too_large = json::parse(oversized(chat));
  if (!too_large.is_null()) {
    std::cout << "refused chat " << id << " from " << caller << ": too large" << std::endl;
    too_large["id"] = id;
    return json::dump(too_large);
  }
  if (!is_local(caller)) {
    // A peer counts "success" as delivered and never sends the chat again: what is
    // not going to be stored is answered as an error, so the peer keeps it.
    if (string_utils::trim(json::get_string(chat, "receiver")) != settings::get_deviceid()) {
      std::cout << "chat " << id << " from " << caller << " is not for this device" << std::endl;
      return json::dump(Json{{"error_code", "wrong_receiver"}, {"id", id}, {"status", "error"}});
    }
    Json refused = json::parse(refusal(chat, caller));
    if (!refused.is_null()) {
      refused["id"] = id;
      return json::dump(refused);
    }
  }
  // A peer's chat is shown as its sender's only when the caller's address has shown
  // the certificate pinned to that sender; the sender keeps it for later otherwise,
  // also when that address is slow to say so.
  if (!is_local(caller)) {
    const std::string sender = string_utils::trim(json::get_string(chat, "sender"));
    if (!settings::is_peer_device_id(sender) || !ping_back::confirmed(sender, caller)) {
      std::cout << "chat " << id << " from " << caller << " does not come from its sender " << sender << std::endl;
      return json::dump(Json{{"error_code", "unknown_sender"}, {"id", id}, {"status", "error"}});
    }
  }
  if (!json::dump_longer_than(chat, inline_chat_limit)) {
    create_chat_impl(std::move(chat), std::move(caller));
    return json::dump(Json{{"id", id}, {"status", "success"}});
  }
  // This device's own chats come from the page on the window's thread, which must
  // never wait on what peers post, and are never refused.
  if (is_local(caller)) {
    chat_worker.add_at_once([chat = std::move(chat), caller = std::move(caller)]() mutable {
      create_chat_impl(std::move(chat), std::move(caller));
    });
    return json::dump(Json{{"id", id}, {"status", "success"}});
  }
  // A host's place is its own, whoever its device ids are and whenever they were met.
  const std::string from = caller;
  const std::size_t bytes = json::dump(chat).size();
  const bool queued = chat_worker.try_add_for(host_key(from), bytes,
                                              [chat = std::move(chat), caller = std::move(caller)]() mutable {
                                                create_chat_impl(std::move(chat), std::move(caller));
                                              });
  if (!queued) {
    note_busy(id, from);
    return json::dump(Json{{"error_code", "busy"}, {"id", id}, {"status", "error"}});
  }
  return json::dump(Json{{"id", id}, {"status", "success"}});
}

void wait_for_handed_over_chats() { chat_worker.wait_for_earlier(); }

void finish_accepted_chats() { chat_worker.finish(); }

std::size_t chats_waiting_for_tests() { return chat_worker.waiting(); }

namespace {

// create_chat_impl, with an upload's files read from upload_files instead of the chat.
std::string store_chat(const Json& chat, const database::file_source& upload_files, const std::string& caller) {
  const std::string refused = refusal(chat, caller);
  if (!refused.empty()) return refused;
  const std::string id = string_utils::trim(json::get_string(chat, "id"));
  const std::string sender = string_utils::trim(json::get_string(chat, "sender"));
  const std::string receiver = string_utils::trim(json::get_string(chat, "receiver"));
  const std::string type = json::get_string(chat, "type");
  const Json& data = json::member(chat, "data");

  const bool from_peer = sender != settings::get_deviceid();
  // A chat from another device says where that device can be reached now.
  if (from_peer && settings::is_peer_device_id(sender) && is_peer_address(caller)) {
    sessions::register_session(sender, caller);
  }

  // An upload's or offer's alert names only its count: its list is not written out.
  std::string alert_text;
  const Json::array_t& files = json::array_items(json::member(data, "files"));
  file_totals totals;
  if (type == "upload") {
    database::create_upload("", id, sender, receiver, [&](const std::function<void(const Json&)>& take) {
      upload_files([&](const Json& entry) {
        take(entry);
        totals.add(json::get_string(entry, "filename"), json::get_string(entry, "filesize"));
      });
    });
    alert_text = "files to send:" + std::to_string(totals.count);
    events::log_fileupload_event(totals.count, totals.size, totals.mime_type);
  } else if (type == "download") {
    Json::array_t offered;
    for (const Json& entry : files) {
      // Stored, shown and used as a path only cleaned of characters that would
      // make it lie about itself.
      const std::string filename = clean_received_name(json::get_string(entry, "filename"));
      const std::string& filesize = json::get_string(entry, "filesize");
      // A name that could lead outside the downloads folder gets no path; the download
      // engine then refuses that file.
      offered.push_back(Json{{"filename", filename},
                             {"filesize", filesize},
                             {"fileurl", received_file_path(filename)},
                             {"id", json::get_string(entry, "id")}});
      totals.add(filename, filesize);
    }
    alert_text = "files to get:" + std::to_string(totals.count);
    // A file offered anew under another name leaves no temporary file of its old name behind.
    remove_temp_files(database::create_download("", id, sender, receiver, offered));
    events::log_filedownload_event(totals.count, totals.size, totals.mime_type);
    // Files offered again that arrived long ago and still stand whole are reported
    // again now: the sender waits for that report to count them sent. The others
    // are queued again (create_download).
    if (from_peer && !database::get_files_to_receive_with_status(sender, "complete", 1).empty()) {
      trigger_send_unsent_chats();
    }
  } else {
    alert_text = json::dump(data);
    events::log_chat_event();
  }

  const std::string stored_data = type == "text" ? json::string_value(data) : id;
  if (database::create_chat("", id, sender, receiver, type, stored_data)) {
    if (from_peer) {
      const Json device = database::get_device(sender);
      database::mark_chat_as_sent(id);
      platform::show_alert(json::get_string(device, "alias"), alert_text);
    }
    platform::to_native(json::dump(Json{{"action", "new_chat"}, {"info", database::chat_info(id)}}));
    if (!from_peer) trigger_send_unsent_chats();
  }
  return json::dump(Json{{"id", id}, {"status", "success"}});
}

}  // namespace

std::string create_chat_impl(Json chat, std::string caller) {
  const Json::array_t& files = json::array_items(json::member(json::member(chat, "data"), "files"));
  return store_chat(
      chat, [&files](const std::function<void(const Json&)>& take) {
        for (const Json& entry : files) take(entry);
      },
      caller);
}

std::string create_upload_chat(Json chat, database::file_source files, bool has_files, std::string caller) {
  // A peer's upload is refused whatever its files (see refusal).
  if (!is_local(caller)) return create_chat(std::move(chat), std::move(caller));
  const std::string id = json::get_string(chat, "id");
  // With any file listed the chat's text is longer than the limit.
  if (!has_files && !json::dump_longer_than(chat, inline_chat_limit)) {
    store_chat(chat, files, caller);
  } else {
    chat_worker.add_at_once([chat = std::move(chat), files = std::move(files), caller = std::move(caller)] {
      store_chat(chat, files, caller);
    });
  }
  return json::dump(Json{{"id", id}, {"status", "success"}});
}

}  // namespace api
}  // namespace quorlin
