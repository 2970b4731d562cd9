#include "api/downloads.h"

#include <iostream>
#include <utility>

#include "api/chat_creation.h"
#include "api/reply.h"
#include "engine/lifecycle.h"
#include "foundation/quitting.h"
#include "foundation/serial_worker.h"
#include "net/peer_address.h"
#include "net/ping_back.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "store/download_listing.h"
#include "store/downloads.h"
#include "store/file_details.h"
#include "store/settings.h"
#include "store/uploads.h"

namespace quorlin {
namespace api {

namespace {

// Receivers' notices are recorded after the reply, one at a time in arrival order.
// A few wait at most: a notice that finds no room is refused, and its sender keeps
// it and sends it again, instead of every notice of a burst being held here at once.
constexpr std::size_t waiting_notice_limit = 8;
SerialWorker<quitting>& completion_worker =
    *new SerialWorker<quitting>("recording delivered files", waiting_notice_limit);

// A receiver reports at most this many files a notice; a longer list is none of ours.
constexpr std::size_t notice_entry_limit = 1000;
// Far more than the text of such a notice (some 200 bytes a file).
constexpr std::size_t notice_text_limit = 1024 * 1024;

// One line in one write, whole among the lines that other threads write meanwhile.
void log_line(const std::string& text) { std::cout << text + "\n" << std::flush; }

// The device a notice comes from: the one whose session is at the caller's address,
// which it holds with its pinned certificate. When none is there yet (a receiver
// may send its notice before this device, just started, has met it again), the
// receiver of the first named file, once the caller's address shows that device's
// certificate; "" when it does not, or not soon enough.
std::string notice_sender(const Json::array_t& files, const std::string& caller) {
  const std::string at_caller = sessions::device_at(caller);
  if (!at_caller.empty() || files.empty()) return at_caller;
  const std::string named =
      json::get_string(database::get_file_to_send(json::get_string(files.front(), "id")), "receiver");
  return settings::is_peer_device_id(named) && ping_back::confirmed(named, caller) ? named : "";
}

// Only the device that the files were sent to can say they arrived. Files of anyone
// else are passed over as unknown ones are.
void record_delivered_files(const Json::array_t& files, const std::string& receiver, const std::string& caller) {
  const std::vector<std::string> chats = database::mark_as_completed_files_to_send(files, receiver);
  if (chats.empty()) {
    log_line("notice of " + std::to_string(files.size()) + " delivered file(s) from " + caller +
             " names none sent to a device there");
  }
  for (const std::string& chat : chats) {
    platform::to_native(json::dump(Json{{"action", "download_completed"}, {"chat_id", chat}, {"device", receiver}}));
  }
}

}  // namespace

std::string create_download(Json msg, std::string caller) {
  Json chat{{"id", json::get_string(msg, "id")},
            {"sender", json::get_string(msg, "sender")},
            {"receiver", json::get_string(msg, "receiver")},
            {"type", "download"},
            {"data", Json{{"files", json::array_items(json::member(msg, "files"))}}}};
  return create_chat(std::move(chat), std::move(caller));
}

std::string download_file(Json msg, std::string) {
  const std::string file_id = json::get_string(msg, "file_id"), download_id = json::get_string(msg, "download_id");
  if (const auto engine = download_engine_of_core()) {
    engine->add_download(file_id, download_id);
  } else {
    // Queued all the same: the engine takes it when it starts.
    database::change_status_file_to_receive(file_id, download_id, "queued");
  }
  return success_reply();
}

std::string download_files(Json msg, std::string) {
  const std::string download_id = json::get_string(msg, "download_id");
  // Queued again on purpose: an earlier stop must not cut the first of them.
  if (const auto engine = download_engine_of_core()) engine->forget_download_break(download_id);
  database::change_status_files_to_receive(download_id, "queued");
  return success_reply();
}

std::string stop_download(Json msg, std::string) {
  const std::string id = json::get_string(msg, "id");
  std::cout << "stopping download " << id << std::endl;
  // Files already whole are left to be put in place and reported as usual.
  database::stop_files_to_receive(id);
  // Without an engine nothing runs that a stop could end.
  if (const auto engine = download_engine_of_core()) engine->break_download_if_running(id);
  return success_reply();
}

std::string info_file(Json msg, std::string) {
  const std::string& type = json::get_string(msg, "type");
  Json result;
  if (type == "upload" || type == "download") result = database::info_file(json::get_string(msg, "id"), type);
  return json::dump(result);
}

std::string get_new_downloads(Json msg, std::string) {
  const std::uint64_t start = to_u64(json::get_string(msg, "start"));
  const std::vector<Json> downloads = database::get_new_downloads(json::get_string(msg, "peer"), start);
  return json::dump(Json{{"downloads", downloads}, {"status", "success"}});
}

std::string completed_downloads(std::string body, std::string caller) {
  // Refused before it is parsed: a long list costs many times its text once parsed.
  if (body.size() > notice_text_limit) {
    log_line("refused notice of " + std::to_string(body.size()) + " bytes from " + caller);
    return error_reply("too_many_files");
  }
  Json::array_t files = json::array_items(json::member(json::parse(body), "files"));
  std::string().swap(body);
  if (files.empty()) return success_reply();
  if (files.size() > notice_entry_limit) {
    log_line("refused notice of " + std::to_string(files.size()) + " files from " + caller);
    return error_reply("too_many_files");
  }
  // A peer counts "success" as taken for good: whatever is not going to be recorded
  // is answered as an error, and the peer sends it again later. The page and the
  // program, at no address, are no receiver ("" marks nothing).
  const std::string receiver = notice_sender(files, caller);
  if (is_peer_address(caller) && receiver.empty()) {
    log_line("notice of " + std::to_string(files.size()) + " delivered file(s) from " + caller +
             " comes from no device confirmed there");
    return error_reply("unknown_sender");
  }
  const std::size_t count = files.size();
  const bool queued = completion_worker.try_add([files = std::move(files), receiver, caller = std::move(caller)] {
    record_delivered_files(files, receiver, caller);
  });
  if (!queued) {
    log_line("notice of " + std::to_string(count) + " delivered file(s) refused: " +
             std::to_string(waiting_notice_limit) + " notices wait already");
    return error_reply("busy");
  }
  return success_reply();
}

void finish_accepted_notices() { completion_worker.finish(); }

}  // namespace api
}  // namespace quorlin
