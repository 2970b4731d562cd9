// Checks 69 to 94: the endpoints that make and list chats, uploads and downloads,
// played against the fake peer, and the settings endpoint.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "api/chat_creation.h"
#include "foundation/identifiers.h"
#include "foundation/quitting.h"
#include "foundation/time_random.h"
#include "selftest/checks.h"
#include "store/chats.h"
#include "store/settings.h"

namespace quorlin {
namespace tests {

namespace {

// {"peer": peer, "start": "0"}: the first page of a listing.
std::string listing_for(const std::string& peer) { return json::dump(Json{{"peer", peer}, {"start", "0"}}); }

// The first element of the list whose "id" is id; null when none is.
Json first_with_id(const Json::array_t& list, const std::string& id) {
  for (const Json& element : list) {
    if (json::get_string(element, "id") == id) return element;
  }
  return Json();
}

// A chat longer than a few words is stored by the chat worker after the reply: the
// listings that follow look for it only once it is there, so that what they report
// does not hang on which thread was quicker.
void wait_until_stored() { api::wait_for_handed_over_chats(); }

// The listings of one group: the bogus peer's (no elements), then the fake peer's,
// in which the record made is looked for. Returns that record, or null.
struct listing_labels {
  const char* path;
  const char* member;
  const char* bogus_succeeds;
  const char* bogus_empty;
  const char* fake_succeeds;
  const char* fake_not_empty;
};

Json check_listings(const char* category, const listing_labels& labels, const std::string& id,
                    const char* log_prefix = nullptr) {
  const Json bogus = call_api(labels.path, listing_for("bogus"));
  assert_equals(category, labels.bogus_succeeds, "success", status_of(bogus));
  Json::array_t listed = json::array_items(json::member(bogus, labels.member));
  assert_true(category, labels.bogus_empty, listed.empty());

  const std::string text = api_request_text(labels.path, listing_for(fake_device_id));
  if (log_prefix) std::cerr << log_prefix << text << std::endl;
  const Json fake = json::parse(text);
  assert_equals(category, labels.fake_succeeds, "success", status_of(fake));
  listed = json::array_items(json::member(fake, labels.member));
  assert_true(category, labels.fake_not_empty, !listed.empty());
  return first_with_id(listed, id);
}

void check_text_chat(run_records& records) {
  const std::string text = string_utils::random_uuid();
  const std::string chat_id = string_utils::random_uuid();
  records.chats.push_back(chat_id);
  const Json chat{{"data", text},
                  {"id", chat_id},
                  {"receiver", settings::get_deviceid()},
                  {"sender", fake_device_id},
                  {"type", "text"}};
  assert_equals("api_chats", "create chat with text works", "success",
                status_of(call_api("/create_chat", json::dump(chat))));
  wait_until_stored();

  const Json found = check_listings("api_chats",
                                    {"/get_chats_for_peer", "chats", "get chats with bogus peer succeeds ",
                                     "get chats for fake_device  returns empty chat array",
                                     "get chats for fake_device succeeds",
                                     "get chats for fake_device  returns a non empty chat array"},
                                    chat_id);
  assert_equals("api_chats", "get chat returned fake chat id", chat_id, json::get_string(found, "id"));
  assert_equals("api_chats", "get chat returned fake chat text type", "text", json::get_string(found, "type"));
  assert_equals("api_chats", "get chat returned fake chat text", text, json::get_string(found, "data"));
  assert_true("api_chats", "get chat returned fake chat sent status", !json::member(found, "sent").is_null());
  bool marked = false;
  try {
    marked = database::mark_chat_as_sent(chat_id);
  } catch (const std::exception& error) {
    std::cout << "self-test: marking chat " << chat_id << " as sent failed: " << error.what() << std::endl;
  }
  assert_true("api_chats", "mark chat as read", marked);
}

// A file of an upload to the fake peer; the sequence makes no such file.
Json outgoing_file() {
  const std::string filename = string_utils::random_uuid();
  const std::string fileurl = string_utils::random_uuid() + ".pdf";
  return Json{{"filename", filename}, {"filesize", "2345678"}, {"fileurl", fileurl}, {"isDirectory", "false"}};
}

// A file that the fake peer offers.
Json incoming_file() {
  const std::string filename = string_utils::random_uuid();
  const std::string filesize = std::to_string(int_utils::random_int(100, 1000000));
  const std::string fileurl = string_utils::random_uuid() + ".pdf";
  const std::string file_id = string_utils::random_uuid();
  return Json{{"filename", filename}, {"filesize", filesize}, {"fileurl", fileurl}, {"id", file_id},
              {"isDirectory", "false"}};
}

// The uploads group or the downloads group: one transfer with the fake peer of 1 to
// 10 files, made, listed and looked for.
struct transfer_group {
  const char* category;
  const char* create_path;
  const char* create_label;
  listing_labels listing;
  const char* found_id_label;
  const char* file_count_label;
  bool from_fake_peer;
  Json (*file_entry)();
  const char* log_prefix;
};

void check_transfer(const transfer_group& group, std::vector<std::string>& made) {
  const std::string id = string_utils::random_uuid();
  const int file_count = int_utils::random_int(1, 10);
  made.push_back(id);
  Json files = Json::array();
  for (int i = 0; i < file_count; ++i) files.push_back(group.file_entry());
  const std::string own_id = settings::get_deviceid();
  const Json transfer{{"files", files},
                      {"id", id},
                      {"receiver", group.from_fake_peer ? own_id : fake_device_id},
                      {"sender", group.from_fake_peer ? fake_device_id : own_id}};
  assert_equals(group.category, group.create_label, "success",
                status_of(call_api(group.create_path, json::dump(transfer))));
  wait_until_stored();

  const Json found = check_listings(group.category, group.listing, id, group.log_prefix);
  assert_equals(group.category, group.found_id_label, id, json::get_string(found, "id"));
  assert_equals(group.category, group.file_count_label, file_count,
                static_cast<int64_t>(json::array_items(json::member(found, "files")).size()));
}

void check_upload(run_records& records) {
  check_transfer({"api_uploads", "/create_upload", "create upload works",
                  {"/get_new_uploads", "uploads", "get uploads with bogus peer succeeds ",
                   "get chats for fake_device  returns empty uploads array", "get uploads for fake_device succeeds",
                   "get uploads for fake_device  returns a non empty uploads array"},
                  "get uploads returned fake upload id", "get upload returned right number of files", false,
                  outgoing_file, nullptr},
                 records.uploads);
}

void check_download(run_records& records) {
  check_transfer({"api_downloads", "/create_download", "create download works",
                  {"/get_new_downloads", "downloads", "get downloads with bogus peer succeeds ",
                   "get downloads for fake_device  returns empty download array",
                   "get downloads for fake_device succeeds",
                   "get downloads for fake_device  returns a non empty downloads array"},
                  "get downloads returned fake download id", "get download returned correct number of files", true,
                  incoming_file, "UNITTEST:"},
                 records.downloads);
}

void check_settings() {
  assert_equals("api new_settings", "new_settings succeeds ", "success",
                status_of(call_api("/new_settings", json::dump(Json{{"alias", "Test Alias2"}}))));
  assert_equals("api new_settings", "new_settings changed alias", "Test Alias2", settings::get_alias());
}

}  // namespace

void check_chat_and_transfer_api(run_records& records) {
  check_text_chat(records);
  if (quitting()) return;
  check_upload(records);
  if (quitting()) return;
  check_download(records);
  if (quitting()) return;
  check_settings();
}

}  // namespace tests
}  // namespace quorlin
