#include "api/uploads.h"

#include <functional>
#include <iostream>
#include <memory>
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

std::string create_upload(std::string body, std::string caller) {
  // The text is read twice: once whole for the upload's own members, which may come
  // after its files, then file by file while they are stored.
  auto request = std::make_shared<const json::ArrayMemberReader>(std::move(body), "files");
  const Json& msg = request->members();
  const std::string id = json::get_string(msg, "id");
  const std::string receiver = json::get_string(msg, "receiver");
  const std::string sender = json::get_string(msg, "sender");
  database::file_source files = [request, id, receiver](const std::function<void(const Json&)>& take) {
    request->each_item([&](const Json& entry) {
      const std::string& filename = json::get_string(entry, "filename");
      const std::string& filesize = json::get_string(entry, "filesize");
      const std::string& fileurl = json::get_string(entry, "fileurl");
      take(Json{{"filename", filename},
                {"filesize", filesize},
                {"fileurl", fileurl},
                {"id", file_id_of_entry(id, filesize, fileurl, filename, receiver)},
                {"isDirectory", json::get_string(entry, "isDirectory")}});
      return true;
    });
  };
  Json chat = Json::object();
  chat["data"] = Json{{"files", Json::array()}};
  chat["id"] = id;
  chat["receiver"] = receiver;
  chat["sender"] = sender;
  chat["type"] = "upload";
  return create_upload_chat(std::move(chat), std::move(files), request->size() > 0, std::move(caller));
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
