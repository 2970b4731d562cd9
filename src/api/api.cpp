#include "api/api.h"

#include <exception>
#include <iostream>
#include <utility>
#include <thread>

#include "api/chat_creation.h"
#include "api/chat_history.h"
#include "api/devices.h"
#include "api/downloads.h"
#include "api/hotspot.h"
#include "api/local_files.h"
#include "api/notifications.h"
#include "api/pending_files.h"
#include "api/presence.h"
#include "api/reply.h"
#include "api/uploads.h"
#include "engine/lifecycle.h"
#include "foundation/time_random.h"
#include "net/http_server.h"

namespace quorlin {
namespace api {

namespace {

// "/run_tests": the self-test runs on a thread of its own; the caller gets "" at once.
std::string start_tests(Json, std::string) {
  std::thread([] { run_self_test(); }).detach();
  return "";
}

struct endpoint {
  const char* path;
  handler fn;   // null: not served by this build yet, answered as unknown (unless text_fn)
  bool peers;   // reachable by peer requests
  text_handler text_fn = nullptr;  // in place of fn: the body is handed over unparsed
};

// Every path of the API. Only the four that devices call on each other are open to
// peers; the rest serve this device's own user and program.
const endpoint endpoints[] = {
    {"/hello_world", hello_world, false},
    {"/get_device_info", get_device_info, false},
    {"/ping", ping, true},
    {"/os", os, false},
    {"/who_am_i", who_am_i, false},
    {"/create_device", create_device, false},
    {"/create_chat", create_chat, true},
    {"/get_chats_for_peer", get_chats_for_peer, false},
    {"/get_new_downloads", get_new_downloads, false},
    {"/new_settings", new_settings, false},
    {"/create_upload", nullptr, false, create_upload},
    {"/create_download", create_download, false},
    {"/show_file_picker", show_file_picker, false},
    {"/clear_pending_files", clear_pending_files, false},
    {"/upload_pending_files", upload_pending_files, false},
    {"/download_file", download_file, false},
    {"/show_downloaded_file", show_downloaded_file, false},
    {"/show_uploaded_file", show_uploaded_file, false},
    {"/open_downloaded_file", open_downloaded_file, false},
    {"/download_files", download_files, false},
    {"/bytes_transferred", bytes_transferred, false},
    {"/clear_unread", clear_unread, false},
    {"/get_recently_changed_devices", get_recently_changed_devices, false},
    {"/get_pending_files", get_pending_files, false},
    {"/start_hotspot", start_hotspot, false},
    {"/stop_hotspot", stop_hotspot, false},
    {"/scan_wifi", scan_wifi, false},
    {"/resend", resend, false},
    {"/join_zelk_network", join_zelk_network, false},
    {"/get_hotspot_password", get_hotspot_password, false},
    {"/open_folder", open_folder, false},
    {"/open_file", open_file, false},
    {"/info_file", info_file, false},
    {"/completed_downloads", nullptr, true, completed_downloads},
    {"/pending_files_updated", pending_files_updated, false},
    {"/open_folder_for_chat", open_folder_for_chat, false},
    {"/wake_up", wake_up, false},
    {"/add_notification", add_notification, false},
    {"/mirror_notification", mirror_notification, true},
    {"/stop_download", stop_download, false},
    {"/stop_upload", stop_upload, false},
    {"/chat_info", chat_info, false},
    {"/reset_downloads_folder", reset_downloads_folder, false},
    {"/run_tests", start_tests, false},
};

const endpoint* find_endpoint(const std::string& path) {
  for (const endpoint& e : endpoints) {
    if (path == e.path) return &e;
  }
  return nullptr;
}

// Bodies come from peers and may be megabytes long: a longer one than this is
// logged once, cut to this many bytes, with its full size.
constexpr std::size_t logged_body_bytes = 1000;

std::string body_for_log(const std::string& body) {
  if (body.size() <= logged_body_bytes) return body;
  return body.substr(0, logged_body_bytes) + "... (" + std::to_string(body.size()) + " bytes)";
}

// The answer's line names a long body only by its size: the line before holds it.
std::string body_for_answer_log(const std::string& body) {
  if (body.size() <= logged_body_bytes) return body;
  return "(" + std::to_string(body.size()) + " bytes)";
}

// These replies hold the hotspot password, which never goes into the log.
bool reply_holds_password(const std::string& path) {
  return path == "/get_hotspot_password" || path == "/get_device_info";
}

}  // namespace

std::string request(std::string path, std::string body, std::string caller) {
  std::cout << caller << " " << path << " " << body_for_log(body) << std::endl;
  const std::uint64_t start = milliseconds_since_epoch();
  // A long body is only named by its size from here on.
  const std::string answer_body = body_for_answer_log(body);

  std::string reply;
  const endpoint* e = find_endpoint(path);
  if (e && (e->fn || e->text_fn) && (e->peers || is_local(caller))) {
    try {
      if (e->text_fn) {
        reply = e->text_fn(std::move(body), caller);
      } else {
        // The text is let go before the handler runs, and the parsed request is
        // handed over rather than copied.
        Json msg = json::parse(body);
        std::string().swap(body);
        reply = e->fn(std::move(msg), caller);
      }
    } catch (const std::exception& error) {
      // The servers and the bridge expect reply text whatever happens.
      std::cout << caller << " " << path << " failed: " << error.what() << std::endl;
      reply = json::dump(Json{{"status", "error"}});
    }
  } else {
    reply = unknown_endpoint_reply(path);
  }

  const std::uint64_t elapsed = milliseconds_since_epoch() - start;
  std::cout << caller << " " << path << " " << answer_body << " answer is "
            << (reply_holds_password(path) ? std::string() : reply) << " in " << elapsed << "ms"
            << std::endl;
  return reply;
}

void hand_over_hooks() {
  quorlin::hand_over_hooks();
  api_entry.set(request);
  finish_accepted_work.set([] {
    finish_accepted_chats();
    finish_accepted_notices();
  });
}

}  // namespace api
}  // namespace quorlin
