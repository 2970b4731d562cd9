#include "net/download_scheduler.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "engine/delivery.h"
#include "foundation/quitting.h"
#include "foundation/time_random.h"
#include "net/download_task.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "store/downloads.h"
#include "store/received_file_names.h"

namespace quorlin {

std::mutex lock_check_files_to_download;
bool _check_files_to_download = true;
// Both are read by the engine thread until the process ends, so never destroyed.
std::string& download_id_to_break = *new std::string;
std::shared_ptr<zelk_output>& _current_download = *new std::shared_ptr<zelk_output>;

namespace {

constexpr std::uint64_t kRearmInterval = 15000;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::string now_text() { return std::to_string(milliseconds_since_epoch()); }

// True when a regular file of every announced byte stands under the final name.
bool in_place(const zelk_output& d) {
  const std::string path = received_file_path(d.filename);
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == d.filesize;
}

void close_download(zelk_output& d) {
  std::cout << now_text() << " output is finished" << std::endl;
  // A file refused before it began: the task stored its status, nothing else to tell.
  if (d.file_id.empty()) return;
  try {
    database::update_bytes_transferred_file_to_receive(d.file_id, d.bytes_transferred);
  } catch (const std::exception& e) {
    std::cout << "cannot store the received count of " << d.file_id << ": " << e.what() << std::endl;
  }
  send_download_progress(d, d.filename);
  d.flush();
  if (d.bytes_transferred == d.filesize) {
    if (!d.rename_temp_file()) {
      platform::show_alert("rename error", d.filename);
      set_download_status(d.file_id, d.download_id, "error");
      return;
    }
    if (in_place(d)) {
      set_download_status(d.file_id, d.download_id, "complete");
      trigger_send_unsent_chats();
      return;
    }
    std::cout << "no file of " << d.filesize << " bytes stands at " << d.filename << std::endl;
  }
  set_download_status(d.file_id, d.download_id, "error");
  send_download_error(d, d.error);
}

void start_next_download() {
  for (const std::string& sender : sessions::connected_devices()) {
    std::cout << "checking next file to download for " << sender << std::endl;
    Json entry;
    try {
      entry = database::next_file_from_download_queue(sender);
    } catch (const std::exception& e) {
      std::cout << "cannot read the download queue of " << sender << ": " << e.what() << std::endl;
      continue;
    }
    std::cout << "and the answer is " << json::dump(entry) << std::endl;
    const std::string file_id = json::get_string(entry, "file_id");
    if (file_id.empty()) continue;
    std::cout << "we found a file " << json::dump(entry) << std::endl;
    _current_download = std::make_shared<standard_file_output>();
    const std::uint64_t start = milliseconds_since_epoch();
    process_download_task(file_id, json::get_string(entry, "download_id"));
    std::cout << " process download took " << milliseconds_since_epoch() - start << " ms" << std::endl;
    return;
  }
}

}  // namespace

void check_files_to_download(bool flag) {
  std::lock_guard<std::mutex> lock(lock_check_files_to_download);
  std::cout << "setting check files to " << (flag ? 1 : 0) << std::endl;
  _check_files_to_download = flag;
}

void resume_downloader() { check_files_to_download(true); }

void add_download(const std::string& file_id, const std::string& download_id) {
  forget_download_break(download_id);
  database::change_status_file_to_receive(file_id, download_id, "queued");
  resume_downloader();
}

void break_download_if_running(const std::string& download_id) {
  std::lock_guard<std::mutex> lock(lock_check_files_to_download);
  download_id_to_break = download_id;
}

void forget_download_break(const std::string& download_id) {
  std::lock_guard<std::mutex> lock(lock_check_files_to_download);
  if (download_id_to_break == download_id) download_id_to_break.clear();
}

void check_db_for_new_files_to_download() {
  std::cout << now_text() << " checking db for new files" << std::endl;
  if (quitting()) return;
  if (_current_download && _current_download->finished) {
    const std::shared_ptr<zelk_output> done = _current_download;
    try {
      close_download(*done);
    } catch (const std::exception& e) {
      std::cout << "closing the download of " << done->filename << " failed: " << e.what() << std::endl;
    }
    _current_download.reset();
  }
  if (_current_download) return;
  // Cleared before the scan, so a wake-up during the download that starts now is
  // served after it.
  check_files_to_download(false);
  start_next_download();
}

void start_download_network_thread() {
  std::uint64_t last_rearm = 0;
  while (!quitting()) {
    try {
      const std::uint64_t now = milliseconds_since_epoch();
      if (!_current_download && now - last_rearm > kRearmInterval) {
        check_files_to_download(true);
        last_rearm = now;
      }
      if (_current_download) {
        std::cout << "current download is " << _current_download->filename << " "
                  << (_current_download->finished ? 1 : 0) << " " << _current_download->bytes_transferred
                  << std::endl;
      }
      bool wanted;
      {
        std::lock_guard<std::mutex> lock(lock_check_files_to_download);
        wanted = _check_files_to_download;
      }
      if (wanted) check_db_for_new_files_to_download();
      while (!quitting() && _current_download && _current_download->finished) {
        std::cout << " looping finished downloads" << std::endl;
        check_db_for_new_files_to_download();
      }
    } catch (const std::exception& e) {
      std::cout << "download engine turn failed: " << e.what() << std::endl;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

void start_downloader() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(start_download_network_thread).detach(); });
}

}  // namespace quorlin
