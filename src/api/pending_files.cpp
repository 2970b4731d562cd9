#include "api/pending_files.h"

#include <exception>
#include <iostream>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/folder_sender.h"
#include "api/reply.h"
#include "foundation/identifiers.h"
#include "foundation/text.h"
#include "foundation/time_random.h"
#include "platform/platform.h"
#include "store/pending.h"
#include "store/settings.h"

namespace quorlin {
namespace api {

namespace {

const std::uint64_t kHourMs = 3600000;

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> texts;
  for (const Json& element : json::array_items(list)) texts.push_back(json::string_value(element));
  return texts;
}

// One run of the pending-files sender, on its own thread.
void send_pending_files(const Json& request) {
  const std::vector<Json> pending = database::take_pending_files();
  const std::vector<std::string> receivers = texts_of(json::member(request, "selected_peers"));

  // Same paths, same order, same peer, same hour: the same upload again.
  std::string key = string_utils::hash(std::to_string(milliseconds_since_epoch() / kHourMs));
  Json::array_t files;
  for (const Json& entry : pending) {
    const std::string& path = json::get_string(entry, "path");
    if (json::get_int(entry, "is_folder") == 1) {
      for (const std::string& receiver : receivers) platform::send_folder(path, receiver);
      continue;
    }
    key += path;
    files.push_back(Json{{"filename", string_utils::get_filename(path)},
                         {"filesize", std::to_string(platform::file_size(path))},
                         {"fileurl", path},
                         {"isDirectory", "0"}});
  }

  // Folders alone make their own uploads: an upload of no files would show as an
  // empty item beside each folder's.
  if (files.empty()) return;
  for (const std::string& receiver : receivers) {
    const Json upload{{"files", files},
                      {"id", string_utils::hash(key + receiver)},
                      {"receiver", receiver},
                      {"sender", settings::get_deviceid()}};
    api::request("/create_upload", json::dump(upload), "from_ui");
  }
}

}  // namespace

std::string clear_pending_files(Json, std::string) {
  database::clear_pending_files();
  return success_reply();
}

std::string pending_files_updated(Json msg, std::string) {
  database::add_pending_files(texts_of(json::member(msg, "files")));
  return success_reply();
}

std::string get_pending_files(Json, std::string) {
  return json::dump(Json{{"files", database::get_pending_files()}, {"status", "success"}});
}

std::string upload_pending_files(Json msg, std::string) {
  std::thread([msg] {
    try {
      send_pending_files(msg);
    } catch (const std::exception& error) {
      // Taken entries may be lost here: say so rather than end the process.
      std::cout << "sending the pending files failed: " << error.what() << std::endl;
    }
  }).detach();
  return success_reply();
}

}  // namespace api
}  // namespace quorlin
