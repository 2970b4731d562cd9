/*
 * Answers the page's requests about one conversation by asking the store and returning JSON text.
 * Results reach the page on two ways: as the returned reply, and as banner texts that
 * feedback_for_peer pushes through platform::to_native while a request is still running. No state
 * is kept here between calls, so what one handler changes, the others see through the store.
 */
#include "api/chat_history.h"

#include <iostream>
#include <vector>

#include "api/local_files.h"
#include "api/reply.h"
#include "engine/delivery.h"
#include "platform/platform.h"
#include "store/chat_summary.h"
#include "store/chats.h"
#include "store/devices.h"
#include "store/downloads.h"
#include "store/uploads.h"

namespace quorlin {
namespace api {

namespace {

void feedback_for_peer(const std::string& peer, const std::string& feedback) {
  platform::to_native(json::dump(Json{{"action", "feedback_for_peer"}, {"feedback", feedback}, {"peer_id", peer}}));
}

}  // namespace

std::string get_chats_for_peer(Json msg, std::string) {
  const std::uint64_t start = to_u64(json::get_string(msg, "start"));
  const std::string peer = json::get_string(msg, "peer");
  feedback_for_peer(peer, "loading chats... ");
  const std::vector<Json> chats = database::get_chats_for_peer("", peer, start);
  // The empty text replaces the loading banner, so it is sent only after the query has returned.
  feedback_for_peer(peer, "");
  const std::string reply = json::dump(Json{{"chats", chats}, {"status", "success"}});
  std::cout << reply << std::endl;
  return reply;
}

std::string chat_info(Json msg, std::string) { return json::dump(database::chat_info(json::get_string(msg, "id"))); }

std::string clear_unread(Json msg, std::string) {
  database::clear_unread(json::get_string(msg, "id"));
  return success_reply();
}

std::string resend(Json msg, std::string) {
  // Marked before the wake-up: a delivery woken first could look for unsent chats and miss this
  // one.
  database::mark_chat_as_unsent(json::get_string(msg, "id"));
  trigger_send_unsent_chats();
  return success_reply();
}

std::string open_folder_for_chat(Json msg, std::string) {
  const std::string& id = json::get_string(msg, "id");
  const std::string& type = json::get_string(msg, "type");
  // Stays empty for a type other than these two, which then ends in not_found like a transfer
  // without files.
  std::vector<Json> first;
  if (type == "download") first = database::files_in_download(id, 0, 2);
  if (type == "upload") first = database::files_in_upload(id, 0, 2);
  return desktop_reply(first.empty() ? platform::desktop_outcome::not_found
                                     : platform::show_file_in_system_file_browser(
                                           json::get_string(first.front(), "fileurl")));
}

}  // namespace api
}  // namespace quorlin
