/*
 * Turns the page's requests to show or open something into calls on the platform's desktop
 * functions, and their outcomes into replies. Requests that name a stored file by id go through
 * act_on_stored_file, which is given the lookup for received or sent files and the desktop action
 * to run; requests that carry a path skip the lookup. Both ways end in desktop_reply, so the page
 * reads failures of the desktop in one form.
 */
#include "api/local_files.h"

#include "api/reply.h"
#include "platform/platform.h"
#include "store/downloads.h"
#include "store/pending.h"
#include "store/settings.h"
#include "store/uploads.h"

namespace quorlin {
namespace api {

namespace {

using desktop_action = platform::desktop_outcome (*)(const std::string&);

// Hands the stored path of the file "id" to the desktop operation; an error when
// the lookup finds no file, or when the desktop cannot take it.
std::string act_on_stored_file(const Json& msg, Json (*lookup)(const std::string&), desktop_action act) {
  const Json record = lookup(json::get_string(msg, "id"));
  const Json& fileurl = json::member(record, "fileurl");
  // An unknown id and a record without a path both end here, before the desktop is called; this
  // reply has no "error_code", which tells it apart from a desktop failure.
  if (fileurl.is_null()) return json::dump(Json{{"status", "error"}});
  return desktop_reply(act(json::string_value(fileurl)));
}

}  // namespace

std::string desktop_reply(platform::desktop_outcome outcome) {
  if (outcome == platform::desktop_outcome::handed_over) return success_reply();
  return json::dump(Json{{"error_code", platform::desktop_failure(outcome)}, {"status", "error"}});
}

std::string show_downloaded_file(Json msg, std::string) {
  return act_on_stored_file(msg, database::get_file_to_receive, platform::show_file_in_system_file_browser);
}

std::string show_uploaded_file(Json msg, std::string) {
  return act_on_stored_file(msg, database::get_file_to_send, platform::show_file_in_system_file_browser);
}

std::string open_downloaded_file(Json msg, std::string) {
  return act_on_stored_file(msg, database::get_file_to_receive, platform::open_file);
}

std::string open_file(Json msg, std::string) { return desktop_reply(platform::open_file(json::get_string(msg, "file"))); }

std::string open_folder(Json msg, std::string) {
  return desktop_reply(platform::open_folder(json::get_string(msg, "folder")));
}

std::string reset_downloads_folder(Json, std::string) {
  settings::set_downloads_folder("");
  return success_reply();
}

std::string show_file_picker(Json, std::string) { return success_reply(); }

std::string wake_up(Json, std::string) {
  const std::vector<Json> pending = database::get_pending_files();
  // The page is sent the pending list before the window is raised, so the update is already on its
  // way when the window comes to the front.
  platform::to_native(json::dump(Json{{"action", "pending_files_updated"}, {"files", pending}}));
  platform::wake_up_app();
  return success_reply();
}

}  // namespace api
}  // namespace quorlin
