#include "net/download_scheduler.h"

#include <iostream>

namespace quorlin {

std::mutex lock_check_files_to_download;
bool _check_files_to_download = true;

void check_files_to_download(bool flag) {
  std::lock_guard<std::mutex> lock(lock_check_files_to_download);
  std::cout << "setting check files to " << (flag ? 1 : 0) << std::endl;
  _check_files_to_download = flag;
}

void resume_downloader() { check_files_to_download(true); }

}  // namespace quorlin
