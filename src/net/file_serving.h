#pragma once
// The sending side of a transfer: the bytes of a file this device offers, streamed
// from the offset the receiver asks for ("/download/v1"), and small pictures of sent
// and received files for the page ("/thumbnail/v1"). Both routes answer on both
// servers; the receiver pulls, nothing is pushed.

#include <httplib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace platform {

// A file being served on one connection: where it stands and what the page is told.
class zelk_input {
 public:
  // A chunk with its framing ("3ff8", two line ends: 8 bytes) fills one TLS record
  // of 16 384 bytes exactly; a chunk of 16 384 would send a second record of 8.
  static constexpr int buffer_size = 16384 - 8;

  virtual ~zelk_input() = default;
  // Opens path for reading; true when it is open.
  virtual bool open_from_source(const std::string& path) = 0;
  // Opens the thumbnail of the picture at path (made on first use).
  virtual bool open_thumbnail_from_source(const std::string& path) = 0;
  // Moves to offset bytes from the start; a place past the end is fine.
  virtual bool offset_to_position(std::uint64_t offset) = 0;
  // Reads up to length bytes into destination: the count, 0 at the end, -1 on failure.
  virtual int read_bytes(char* destination, int length) = 0;

  std::string file_id;
  std::string chat_id;  // the upload named by the request; "" for a thumbnail
  std::uint64_t bytes_transferred = 0;
  bool finished = false;
  std::uint64_t last_progress_time = 0;
  std::uint64_t filesize = 0;
  bool is_thumbnail = false;
  std::string receiver;
  std::string fileurl;
  Json other_files;
  char buffer[buffer_size];
};

}  // namespace platform

// A zelk_input over a file of the local file system.
class standard_file_input : public platform::zelk_input {
 public:
  standard_file_input() = default;
  standard_file_input(const standard_file_input&) = delete;
  standard_file_input& operator=(const standard_file_input&) = delete;
  ~standard_file_input() override;

  bool open_from_source(const std::string& path) override;
  bool open_thumbnail_from_source(const std::string& path) override;
  bool offset_to_position(std::uint64_t offset) override;
  int read_bytes(char* destination, int length) override;

 private:
  std::FILE* file = nullptr;
};

// "/download/v1": body is a download_request {"chat_id", "file_id", "offset"}. Serves
// the file to send with that id, when the request names the upload it belongs to and
// caller (a peer_address) is where the file's receiver holds its session (asked
// briefly when it holds none: net/ping_back.h) or a loopback address, from offset to
// its end in chunks of buffer_size bytes; 200 with an empty body when the offset is
// at or past the end; 404 with an empty body for anything else. ssl is the
// connection's (null on the local server): a caller that takes almost nothing of the
// reply for long is cut (connection_watch). While it serves, the page gets
// "update_bytes_transferred" at most every 2 seconds and the store the count at the
// start, after a stall of more than 30 seconds and at the end. A stop stores the
// count with the file stopped and tells the page "upload_stopped" {"bytes_transferred",
// "chat_id", "device" (the receiver), "file_id", "total_bytes"}.
void preprocess_upload_request(const std::string& caller, const SSL* ssl, const std::string& body,
                               httplib::Response& res);

// "/thumbnail/v1/<kind>/<file id>": rest is the path after "/thumbnail/v1/"; kind is
// "upload" or "download". Answers only loopback callers (the page): caller is the
// caller's peer_address. 404 with an empty body for anything it cannot serve.
void preprocess_thumbnail_request(const std::string& caller, const std::string& rest, httplib::Response& res);

// Stops the serving of the upload: every file being served for it ends its connection
// at its next chunk, without the ending chunk; when none is being served, the next
// file served for it is. Replaces any stop not yet used.
void break_upload(const std::string& upload_id);

// Tells the page how far a file this device sends has come ("update_bytes_transferred").
void push_upload_progress(const std::string& chat_id, const std::string& file_id, const std::string& receiver,
                          const std::string& fileurl, const Json& other_files, std::uint64_t bytes_transferred,
                          std::uint64_t total_bytes);

}  // namespace quorlin
