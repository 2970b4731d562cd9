#pragma once
// Where one download writes: the state of that download and the temporary file its
// bytes go into, in the downloads folder next to the final file. Used by one thread
// at a time (the lane that runs the download, then the engine and the committer once
// the lane is done with it); only the file's appender has a thread and a lock of its own.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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
constexpr char no_free_name[] = "no free file name";  // every numbered name beside it is taken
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
  std::string temp_path;  // where open_temp_file put the temporary file; "" before
  // The store showed this very file id received at final_path(): nothing is fetched.
  bool already_received = false;

  // Where the file goes: received_file_path(filename), worked out once per name (it
  // asks the desktop's folders and the settings each time); once the file is in
  // place, where it was put.
  const std::string& final_path();
  void set_final_path(const std::string& path);

  // Opens the temporary file for appending, so that an existing one is continued:
  // its name is the file id's own (download_temp_name). Its missing folders are
  // made here, by the writing alone.
  virtual bool open_temp_file(const std::string& temp_name) = 0;
  // True while the temporary file is open: bytes of this download wait in it.
  virtual bool has_temp_file() const = 0;
  // Appends length bytes; returns how many were written.
  virtual std::size_t write_temp_bytes(const char* data, std::int32_t length) = 0;
  // Putting the received file in place, in steps, so that many files can wait for
  // the disk together (the committer does it): hand the written bytes to the disk
  // without waiting (the file stays open; false, error set, when bytes could not be
  // written); then close the file with every byte on the disk; then rename it to a
  // name chosen and recorded by the caller (the folder is not synced); then, once
  // the folder is synced, tell the page "download_completed" (with the sender as
  // "device"; only when a file was renamed here).
  virtual bool start_writeback() = 0;
  // bytes_on_disk: the caller has already made the whole file system durable since
  // the last write, so the file is not waited for again. True also when no temporary
  // file is open; false (error set) when written bytes did not reach the disk.
  virtual bool close_temp_file(bool bytes_on_disk) = 0;
  // True from a successful close_temp_file until the file is renamed into place.
  virtual bool awaits_place() const = 0;
  enum class placing { placed, name_taken, failed };
  // Renames the closed temporary file to path, never over anything standing there
  // (name_taken then); final_path() is path once placed; failed sets error.
  virtual placing place_at(const std::string& path) = 0;
  virtual void announce_completed() = 0;
  virtual bool delete_temp_file() = 0;
  virtual void flush() = 0;

 private:
  std::string final_path_, final_path_of_;
};

// Appends a temporary file's bytes beside the thread that receives them: that thread
// fills one buffer while a thread of the file's own writes the other and starts its writeback,
// so that the disk's share of a large file no longer holds up the network's. A file
// that never fills a buffer never starts the thread.
class file_appender;

class standard_file_output : public zelk_output {
 public:
  standard_file_output();
  ~standard_file_output() override;
  standard_file_output(const standard_file_output&) = delete;
  standard_file_output& operator=(const standard_file_output&) = delete;

  bool open_temp_file(const std::string& temp_name) override;
  bool has_temp_file() const override { return fd_ >= 0; }
  // A failed write shows here for the bytes given, or at a later write, a flush or
  // the putting in place for bytes still on their way to the disk.
  std::size_t write_temp_bytes(const char* data, std::int32_t length) override;
  bool start_writeback() override;
  bool close_temp_file(bool bytes_on_disk) override;
  bool awaits_place() const override { return awaits_place_; }
  placing place_at(const std::string& path) override;
  void announce_completed() override;
  bool delete_temp_file() override;
  void flush() override;

  std::string temp_filename;  // relative name given to open_temp_file; kept after closing

 private:
  // Closes the file; false (and error set) when appended bytes could not be written.
  bool close_file(bool sync);
  // Waits for every appended byte to be written; false (and error set) when one was not.
  bool drain();

  int fd_ = -1;
  std::unique_ptr<file_appender> appender_;  // while the file is open
  bool awaits_place_ = false;  // closed whole, not yet renamed
  bool placed_ = false;  // place_at renamed a temporary file of this sink
};

// Makes the renames in the folder of path durable; a failure only costs durability.
void sync_folder_of(const std::string& path);

// Makes everything written to the file systems that hold these folders durable, one
// wait per file system, however many files were written there. False (logged) when
// any could not be synced.
bool sync_file_systems_of(const std::vector<std::string>& folders);

}  // namespace quorlin
