#include "net/download_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/platform.h"
#include "store/received_file_names.h"

namespace quorlin {

namespace {

// Writes of 64 KiB keep the system calls few; much larger ones measured slower, as
// the kernel then copies into freshly allocated large pages. The same for any file size.
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr unsigned kMaxNames = 10000;
constexpr std::uint64_t kWritebackStep = 32 * 1024 * 1024;

std::string error_text(int number) { return std::strerror(number); }

// Renames from to to unless something already stands at to (errno EEXIST then).
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: check first, accepting the small window.
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

void sync_folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  const int fd = ::open(path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

bool sync_file_systems_of(const std::vector<std::string>& folders) {
  std::vector<dev_t> synced;
  for (const std::string& folder : folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      std::cout << "cannot open " << folder << " to sync it: " << error_text(errno) << std::endl;
      if (fd >= 0) ::close(fd);
      return false;
    }
    bool ok = true;
    if (std::find(synced.begin(), synced.end(), st.st_dev) == synced.end()) {
      ok = syncfs(fd) == 0;
      if (!ok) std::cout << "cannot sync the file system of " << folder << ": " << error_text(errno) << std::endl;
      synced.push_back(st.st_dev);
    }
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

const std::string& zelk_output::final_path() {
  if (final_path_.empty() || final_path_of_ != filename) {
    final_path_ = received_file_path(filename);
    final_path_of_ = filename;
  }
  return final_path_;
}

void zelk_output::set_final_path(const std::string& path) {
  final_path_ = path;
  final_path_of_ = filename;
}

standard_file_output::~standard_file_output() {
  std::cout << "destroying file output" << '\n';
  close_file(false);
}

bool standard_file_output::close_file(bool sync) {
  if (!file) return true;
  bool ok = std::fflush(file) == 0;
  int failure = ok ? 0 : errno;
  if (ok && sync && fsync(fileno(file)) != 0) {
    ok = false;
    failure = errno;
  }
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  file = nullptr;
  if (!ok) error = error_text(failure);
  return ok;
}

bool standard_file_output::open_temp_file(const std::string& temp_name) {
  close_file(false);
  temp_filename = temp_name;
  const std::string path = received_file_path(temp_name);
  temp_path = path;
  if (path.empty()) {
    error = download_error_text::invalid_file_name;
    return false;
  }
  // No link is followed and nothing but a regular file is written to; O_NONBLOCK
  // keeps a FIFO planted at the name from blocking the engine.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    error = error_text(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISREG(st.st_mode) ? error_text(errno) : download_error_text::not_a_regular_file;
    ::close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  unsynced_ = 0;
  file = fdopen(fd, "ab");
  if (!file) {
    error = error_text(errno);
    ::close(fd);
    return false;
  }
  if (!buffer_) buffer_.reset(new char[kWriteBuffer]);
  std::setvbuf(file, buffer_.get(), _IOFBF, kWriteBuffer);
  return true;
}

std::size_t standard_file_output::write_temp_bytes(const char* data, std::int32_t length) {
  if (!file || length <= 0) return 0;
  const std::size_t written = std::fwrite(data, 1, static_cast<std::size_t>(length), file);
  if (written < static_cast<std::size_t>(length)) {
    error = error_text(errno);
    return written;
  }
  // Hands written bytes to the disk as the transfer goes, so that making the whole
  // file durable at the end does not wait for all of them at once.
  unsynced_ += written;
  if (unsynced_ >= kWritebackStep && std::fflush(file) == 0) {
    sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
    unsynced_ = 0;
  }
  return written;
}

void standard_file_output::flush() {
  if (file) std::fflush(file);
}

bool standard_file_output::rename_temp_file() {
  if (!file) return true;
  if (!put_in_place(false)) return false;
  sync_folder_of(final_path());
  announce_completed();
  return true;
}

void standard_file_output::start_writeback() {
  if (!file || std::fflush(file) != 0) return;
  // A small file goes to the disk with the rest of its batch; asking for each one
  // on its own costs more than it saves.
  if (bytes_transferred >= kWriteBuffer) sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
  release_buffer();
}

void standard_file_output::release_buffer() {
  // Hundreds of received files wait open for their batch to be made durable, and
  // none of them is written again: the write buffer goes now, not with the file.
  // The stream moves to a copy of its descriptor that never buffers a byte.
  const int fd = dup(fileno(file));
  if (fd < 0) return;  // the buffer then stays until the file is closed
  std::FILE* unbuffered = fdopen(fd, "ab");
  if (!unbuffered) {
    ::close(fd);
    return;
  }
  std::fclose(file);  // flushed already: this only lets go of the first descriptor
  file = unbuffered;
  buffer_.reset();
}

bool standard_file_output::put_in_place(bool bytes_on_disk) {
  if (!file) return true;
  // Every byte reaches the disk before the file takes its final name.
  if (!close_file(!bytes_on_disk)) return false;
  const std::string from = temp_path;
  const std::string wanted = final_path();
  if (from.empty() || wanted.empty()) return false;
  // A file this download did not make is never replaced: the received one goes beside it.
  for (unsigned n = 0; n < kMaxNames; ++n) {
    const std::string to = numbered_received_path(wanted, n);
    if (rename_no_replace(from, to)) {
      set_final_path(to);
      placed_ = true;
      return true;
    }
    if (errno != EEXIST) {
      std::cout << "rename of " << from << " to " << to << " failed: " << error_text(errno) << std::endl;
      return false;
    }
  }
  std::cout << "no free name beside " << wanted << " for " << from << std::endl;
  return false;
}

void standard_file_output::announce_completed() {
  if (!placed_) return;  // nothing was received here: whoever found the file told the page
  platform::to_native(json::dump(Json{{"action", "download_completed"},
                                      {"chat_id", download_id},
                                      {"file_id", file_id},
                                      {"filepath", final_path()}}));
}

bool standard_file_output::delete_temp_file() {
  close_file(false);
  const std::string path = received_file_path(temp_filename);
  if (path.empty()) return false;
  return std::remove(path.c_str()) == 0;
}

}  // namespace quorlin
