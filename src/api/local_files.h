#pragma once
// The desktop of this machine: revealing and opening sent and received files,
// opening a path, returning the downloads folder to its automatic choice, and
// the wake-up that a second copy of the program sends. Local callers only.
//
// The paths go to the platform unchanged; it acts only on an absolute path where
// something exists, hands it to the desktop as one argument and never waits.

#include <string>

#include "foundation/json.h"
#include "platform/platform.h"

namespace quorlin {
namespace api {

// The reply to a request to show or open: {"status": "success"} once the desktop
// took it, else {"error_code": "not_found" (nothing at the path) or "no_opener",
// "status": "error"}, which the page reports. A failure the desktop meets later
// reaches the page as "open_failed".
std::string desktop_reply(platform::desktop_outcome outcome);

// "/show_downloaded_file", "/show_uploaded_file": reveal the received or sent
// file "id" in the file browser; "/open_downloaded_file" opens the received file.
// {"status": "error"} when no file of that kind has the id; as desktop_reply when
// one has.
std::string show_downloaded_file(Json msg, std::string caller);
std::string show_uploaded_file(Json msg, std::string caller);
std::string open_downloaded_file(Json msg, std::string caller);

// "/open_file": opens the path "file"; "/open_folder": opens the path "folder".
std::string open_file(Json msg, std::string caller);
std::string open_folder(Json msg, std::string caller);

// "/reset_downloads_folder": received files go to the folders chosen by their type again.
std::string reset_downloads_folder(Json msg, std::string caller);

// "/show_file_picker": {"status": "success"}; the page opens the dialog through the bridge.
std::string show_file_picker(Json msg, std::string caller);

// "/wake_up": tells the page the pending files ("pending_files_updated") and
// brings the main window to the front.
std::string wake_up(Json msg, std::string caller);

}  // namespace api
}  // namespace quorlin
