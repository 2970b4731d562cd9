#include "api/uploads.h"

#include <iostream>
#include <utility>

#include "api/chat_creation.h"
#include "api/reply.h"
#include "foundation/identifiers.h"
#include "net/file_serving.h"
#include "store/transfer_progress.h"
#include "store/uploads.h"

namespace quorlin {
namespace api {

namespace {

// Fixed pieces around the text a file id is the digest of.
const char* const file_id_prefix = "40150";
const char* const file_id_suffix = "zlk";

// The same entry in the same upload to the same receiver always gets the same id; any
// other upload or receiver another one. Contents and times take no part.
std::string file_id_of_entry(const std::string& upload_id, const std::string& filesize, const std::string& fileurl,
                             const std::string& filename, const std::string& receiver) {
  return string_utils::hash(file_id_prefix + upload_id + filesize + fileurl + filename + receiver +
                            file_id_suffix);
}

}  // namespace

std::string create_upload(Json msg, std::string caller) {
  const std::string id = json::get_string(msg, "id");
  const std::string receiver = json::get_string(msg, "receiver");
  const std::string sender = json::get_string(msg, "sender");
  // The list is taken out of the request and each entry rewritten in its place, so a
  // long upload is held once, not once per step.
  Json::array_t files;
  if (msg.is_object()) {
    const auto listed = msg.find("files");
    if (listed != msg.end() && listed->is_array()) files.swap(listed->get_ref<Json::array_t&>());
  }
  msg = Json();
  for (Json& entry : files) {
    const std::string& filename = json::get_string(entry, "filename");
    const std::string& filesize = json::get_string(entry, "filesize");
    const std::string& fileurl = json::get_string(entry, "fileurl");
    Json stored{{"filename", filename},
                {"filesize", filesize},
                {"fileurl", fileurl},
                {"id", file_id_of_entry(id, filesize, fileurl, filename, receiver)},
                {"isDirectory", json::get_string(entry, "isDirectory")}};
    entry = std::move(stored);
  }
  Json data = Json::object();
  data["files"] = Json::array();
  data["files"].get_ref<Json::array_t&>().swap(files);
  Json chat = Json::object();
  chat["data"] = std::move(data);
  chat["id"] = id;
  chat["receiver"] = receiver;
  chat["sender"] = sender;
  chat["type"] = "upload";
  return create_chat(std::move(chat), std::move(caller));
}

std::string stop_upload(Json msg, std::string) {
  const std::string& id = json::get_string(msg, "id");
  std::cout << "stopping upload " << id << std::endl;
  break_upload(id);
  return success_reply();
}

std::string bytes_transferred(Json msg, std::string) {
  const std::string& file_id = json::get_string(msg, "file_id");
  const std::string& chat_id = json::get_string(msg, "chat_id");
  const std::uint64_t count = to_u64(json::get_string(msg, "bytes_transferred"));
  database::update_bytes_transferred_file_to_send(file_id, count);
  const Json file = database::get_file_to_send(file_id);
  push_upload_progress(chat_id, file_id, json::get_string(file, "receiver"), json::get_string(file, "fileurl"),
                       database::info_of_other_files_in_upload(chat_id, file_id), count,
                       to_u64(json::get_string(file, "filesize")));
  return success_reply();
}

}  // namespace api
}  // namespace quorlin
