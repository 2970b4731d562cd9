#pragma once
// Where the one running download writes: the state of that download and the
// temporary file its bytes go into, in the downloads folder next to the final file.
// Used only on the download engine's thread; no lock.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/json.h"

namespace quorlin {

// Every text that the "error" of a "download_error" event can be, besides an
// operating-system error text (set by the sink when the temporary file fails) and
// "". The page shows them as they arrive. The first five are what peers have
// always sent; the last four are ours and new to the page.
namespace download_error_text {
constexpr char device_not_connected[] = "DEVICE_NOT_CONNECTED";  // no session address, or no request started
constexpr char could_not_connect[] = "could_not_connect";
constexpr char connection_closed[] = "connection_closed";
constexpr char remote_file_not_found[] = "remote_file_not_found";  // the sender answered 404
constexpr char stopped_by_user[] = "stopped by user";
constexpr char unexpected_reply[] = "unexpected_reply";  // the sender answered neither 200 nor 404
constexpr char invalid_file_name[] = "invalid file name";  // refused by the rule for received names
constexpr char not_a_regular_file[] = "destination is not a regular file";
constexpr char no_backup[] = "could not move the existing file aside";
}  // namespace download_error_text

class zelk_output {
 public:
  virtual ~zelk_output() = default;

  std::string sender_address;  // the sender's peer_address when the task started; "" without a session
  std::string file_id;
  std::string filename;  // relative to the downloads folder, as offered; the final name
  bool finished = false;  // the transfer is over, however it ended
  std::string sender_id;
  std::string error;  // text of the last failure (download_error_text); "" while there was none
  std::string download_id;
  std::uint64_t bytes_transferred = 0;  // bytes now in the temporary file
  std::uint64_t filesize = 0;           // as offered
  std::uint64_t last_progress_time = 0;
  std::uint64_t last_flush_time = 0;
  Json other_files;  // other_files_summary of the download, copied into progress events

  // Moves the file at the final name aside under backup_name, never over an
  // existing file: when that name is taken, "_1", "_2", ... go before its last ".".
  virtual bool create_backup(const std::string& backup_name) = 0;
  // Opens the temporary file for appending. An existing one is continued only when
  // it was begun for this file_id; one left by another file is started over.
  virtual bool open_temp_file(const std::string& temp_name) = 0;
  // Appends length bytes; returns how many were written.
  virtual std::size_t write_temp_bytes(const char* data, std::int32_t length) = 0;
  // Puts the temporary file's bytes durably in place under the final name and tells
  // the page "download_completed". True also when no temporary file is open.
  virtual bool rename_temp_file() = 0;
  virtual bool delete_temp_file() = 0;
  virtual void flush() = 0;
};

class standard_file_output : public zelk_output {
 public:
  standard_file_output() = default;
  ~standard_file_output() override;
  standard_file_output(const standard_file_output&) = delete;
  standard_file_output& operator=(const standard_file_output&) = delete;

  bool create_backup(const std::string& backup_name) override;
  bool open_temp_file(const std::string& temp_name) override;
  std::size_t write_temp_bytes(const char* data, std::int32_t length) override;
  bool rename_temp_file() override;
  bool delete_temp_file() override;
  void flush() override;

  std::FILE* file = nullptr;
  std::string temp_filename;  // relative name given to open_temp_file; kept after closing

 private:
  // Closes the file; false (and error set) when buffered bytes could not be written.
  bool close_file(bool sync);

  std::unique_ptr<char[]> buffer_;
  std::uint64_t unsynced_ = 0;  // bytes written since the disk was last asked to take them  // the stream's write buffer; outlives every stream it serves
};

// The name of the n-th backup of a file when base_name is taken: "_n" before the
// last "." (base_name ends with "." and the file's extension); n = 0 is base_name.
std::string numbered_backup_name(const std::string& base_name, unsigned n);

}  // namespace quorlin
