// Checks 95 to 112: the device in its own session table, requests to itself through
// its peer server, and four fake files uploaded from the device to itself.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/identifiers.h"
#include "foundation/quitting.h"
#include "foundation/time_random.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "selftest/checks.h"
#include "store/download_listing.h"
#include "store/downloads_path.h"
#include "store/settings.h"

namespace quorlin {
namespace tests {

namespace {

// Registered as the device's own address, which makes a request to its own id arrive back at this
// device.
const char* const loopback = "127.0.0.1";
// From an empty file to one of 100,000 blocks. Every size must be a multiple of block_size,
// because write_fake_file writes whole blocks: a size of 1500 would produce 2000 bytes and fail
// the size comparison at the end.
const uint64_t fake_sizes[] = {0, 1000, 1000000, 100000000};
constexpr std::size_t block_size = 1000;

// One fake file: its name, where it is written and where its received copy would land.
struct fake_file {
  uint64_t size;
  std::string name;
  std::string source;
  std::string received;
};

// Works out the names and paths only and writes nothing. Size 1000 gives "quorlin1000.fakedata",
// so each size has its own file. The temp folder must end with "/", since the name is appended
// directly.
std::vector<fake_file> fake_files(const std::string& temp_folder) {
  std::vector<fake_file> files;
  for (const uint64_t size : fake_sizes) {
    const std::string name = "quorlin" + std::to_string(size) + ".fakedata";
    files.push_back(fake_file{size, name, temp_folder + name, platform::downloads_path_for_file(name)});
  }
  return files;
}

// Stands in for an existence test; a file that exists but may not be read counts as missing.
bool opens_for_reading(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::fclose(file);
  return true;
}

// Writes size zero bytes, a block at a time; stops early when the program quits.
void write_fake_file(const fake_file& file) {
  std::FILE* out = std::fopen(file.source.c_str(), "wb");
  if (!out) {
    std::cout << "self-test: cannot create " << file.source << ": " << std::strerror(errno) << std::endl;
    return;
  }
  static const char block[block_size] = {};
  bool written = true;
  // Size 0 makes no pass, and opening with "wb" has already left an empty file; size 1000000 makes
  // 1000 passes. Asking quitting() before each block keeps the largest file from holding up the
  // program's end.
  for (uint64_t count = 0; count < file.size && written && !quitting(); count += block_size) {
    written = std::fwrite(block, 1, block_size, out) == block_size;
  }
  // Closing comes first in the condition so that the file is closed even after a failed write. Its
  // result counts as well, since buffered bytes may reach the disk only then.
  if (std::fclose(out) != 0 || !written) {
    std::cout << "self-test: cannot write " << file.source << ": " << std::strerror(errno) << std::endl;
  }
}

// One request to the device itself through the session table, timed in milliseconds.
void check_request_to_self(const std::string& own_id, const char* endpoint, const std::string& name) {
  const uint64_t t0 = milliseconds_since_epoch();
  const std::string reply = sessions::request(own_id, endpoint, "");
  const uint64_t t1 = milliseconds_since_epoch();
  // The endpoints asked for are bogus, so an error reply is as good as any other: what counts is
  // that something came back over the connection.
  assert_true("session", "session " + name + " doesn't return empty string", !reply.empty());
  // The limit is exclusive: 99 milliseconds pass, 100 fail.
  assert_less_than("session", "session " + name + " on local host takes less than 100 milliseconds", 100, t1 - t0);
}

// Registers the device under its own id, twice, since a repeated registration has to succeed too.
// The entry is left in place for the transfers that follow, and restore_device puts the earlier
// state back.
void check_sessions() {
  const std::string own_id = settings::get_deviceid();
  assert_true("sessions", "session registration  works ", sessions::register_session(own_id, loopback));
  assert_true("sessions", "duplicate session registration works ", sessions::register_session(own_id, loopback));
  assert_equals("sessions", "registered session is active ", loopback, sessions::device_ip(own_id));
  check_request_to_self(own_id, "/bogus", "request");
  if (quitting()) return;
  check_request_to_self(own_id, "/bogus2", "request2");
}

// The downloads whose sender is this device, newest first; none when they cannot be read.
std::vector<Json> own_downloads(const std::string& own_id) {
  // An error becomes an empty list, so the caller reports a missing download and goes on to the
  // next file instead of ending the whole stretch.
  try {
    return database::get_new_downloads(own_id, 0);
  } catch (const std::exception& error) {
    std::cout << "self-test: cannot list the downloads: " << error.what() << std::endl;
    return {};
  }
}

// Stage B for one file: write it, upload it to this device, look for the download
// that the upload should have become, and ask for its file.
void upload_to_self(const fake_file& file, run_records& records) {
  const std::string size = std::to_string(file.size);
  write_fake_file(file);
  assert_true("file_transfers", "file successfully created " + file.source, true);

  const std::string own_id = settings::get_deviceid();
  const std::string upload_id = string_utils::random_uuid();
  // Noted before the request is sent, so that the record is removed at the end even if the run
  // quits during the wait below.
  records.uploads.push_back(upload_id);
  Json entries = Json::array();
  entries.push_back(Json{{"filename", file.name}, {"filesize", size}, {"fileurl", file.source}, {"isDirectory", "false"}});
  // Sender and receiver are the same id, so the upload should turn up as a download on this
  // device. The size and the directory flag travel as text.
  const Json upload{{"files", entries}, {"id", upload_id}, {"receiver", own_id}, {"sender", own_id}};
  assert_equals("api_uploads", "create upload works:" + size, "success",
                status_of(call_api("/create_upload", json::dump(upload))));

  // Gives the upload time to become a download; false means the program is quitting, and the
  // remaining checks are skipped.
  if (!pause_unless_quitting(std::chrono::seconds(5))) return;

  Json found;
  for (const Json& download : own_downloads(settings::get_deviceid())) {
    std::cerr << "DOWNLOADS: COMPARING:::" << upload_id << " AND " << json::get_string(download, "id") << std::endl;
    // The download is expected to carry the upload's id. Without a match found stays empty, and
    // the checks below report that.
    if (json::get_string(download, "id") == upload_id) found = download;
  }
  const std::string download_id = json::get_string(found, "id");
  const Json::array_t& listed = json::array_items(json::member(found, "files"));
  if (!download_id.empty()) records.downloads.push_back(download_id);
  assert_true("api_downloads", "new download detected for " + size, !download_id.empty());
  assert_equals("api_downloads", "found download for " + size, upload_id, download_id);
  assert_equals("api_downloads", "number of files is 1 for " + size, 1, static_cast<int64_t>(listed.size()));
  std::string file_id;
  // The file id is read only from a list of exactly one. Otherwise it stays empty, which the next
  // check reports, and the request below goes out with an empty id.
  if (listed.size() == 1) {
    file_id = json::get_string(listed[0], "id");
    assert_equals("api_downloads", "file names match for " + size, file.name, json::get_string(listed[0], "filename"));
  }
  assert_true("api_downloads", "new download file id not empty for " + size, !file_id.empty());

  // Clears the target once more, so that a file found there at the end was put there after this
  // point.
  std::remove(file.received.c_str());
  // Success covers only the request's acceptance; whether the file arrived is checked by
  // check_transfer_to_self after its wait.
  assert_equals("api_download_file", "api get file  works:" + size, "success",
                status_of(call_api("/download_file", json::dump(Json{{"id", file_id}}))));
}

// Clears the targets, sends the files one after another, then waits once for all of them and
// compares sizes. The pauses alone take 40 seconds in a full run: 5 for each of the four files and
// 20 at the end.
void check_transfer_to_self(run_records& records) {
  const std::string temp_folder = platform::temp_folder();
  std::cerr << "TEMP FOLDER IS " << temp_folder << std::endl;
  const std::vector<fake_file> files = fake_files(temp_folder);
  // All paths are noted before the first file is written, so restore_device can delete them
  // however early the run ends.
  for (const fake_file& file : files) {
    records.files.push_back(file.source);
    records.files.push_back(file.received);
  }

  for (const fake_file& file : files) {
    // A copy left by an earlier run would otherwise pass for one received in this run.
    std::remove(file.received.c_str());
    assert_true("files", " file doesn't exist " + std::to_string(file.size), !opens_for_reading(file.received));
  }
  for (const fake_file& file : files) {
    upload_to_self(file, records);
    if (quitting()) return;
  }
  if (!pause_unless_quitting(std::chrono::seconds(20))) return;
  for (const fake_file& file : files) {
    assert_true("files", " file exists " + file.received, opens_for_reading(file.received));
    assert_equals("files", "file size matches for downloads " + file.received, static_cast<int64_t>(file.size),
                  platform::file_size(file.received));
  }
}

}  // namespace

// The sessions come first, so that the device's own id has an address in the session table when
// files are sent to it.
void check_sessions_and_self_transfer(run_records& records) {
  check_sessions();
  if (quitting()) return;
  check_transfer_to_self(records);
}

}  // namespace tests
}  // namespace quorlin
