#include "receive/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "store/received_file_names.h"

namespace quorlin {

namespace {

// Writes of 64 KiB keep the system calls few; much larger ones measured slower, as
// the kernel then copies into freshly allocated large pages. The same for any file size.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// What the receiving thread hands the writing thread at a time, written in kWriteBuffer pieces:
// a hand-over per 64 KiB cost about as much in wake-ups as the thread saved.
constexpr std::size_t kHandOver = 8 * kWriteBuffer;
constexpr std::uint64_t kWritebackStep = 32 * 1024 * 1024;

std::string error_text(int number) { return std::strerror(number); }

// Writes all of data, at most kWriteBuffer bytes a call; false with errno set when
// the file took less.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, std::min(size, kWriteBuffer));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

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

class file_appender {
 public:
  explicit file_appender(int fd)
      : fd_(fd), filling_(new char[kHandOver]) {}
  file_appender(const file_appender&) = delete;
  file_appender& operator=(const file_appender&) = delete;

  ~file_appender() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Takes the bytes in; false (failure() set) once any appended byte failed to go out.
  bool append(const char* data, std::size_t length) {
    while (length > 0) {
      const std::size_t taken = std::min(length, kHandOver - filled_);
      std::memcpy(filling_.get() + filled_, data, taken);
      filled_ += taken;
      data += taken;
      length -= taken;
      if (filled_ == kHandOver && !hand_over()) return false;
    }
    return failure() == 0;
  }

  // Every byte appended so far is in the file, or false (failure() set).
  bool drain() {
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return !busy_; });
      if (failure_ != 0) return false;
    }
    if (filled_ > 0 && !write_all(fd_, filling_.get(), filled_)) {
      fail(errno);
      return false;
    }
    filled_ = 0;
    return true;
  }

  int failure() {
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
  }

 private:
  // The full buffer goes to the thread once it has written the one before.
  bool hand_over() {
    if (!thread_.joinable() && !start()) {
      // No thread: written here then, by the receiving thread.
      if (!write_all(fd_, filling_.get(), filled_)) {
        fail(errno);
        return false;
      }
      filled_ = 0;
      return true;
    }
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return !busy_; });
      if (failure_ != 0) return false;
      std::swap(filling_, writing_);
      to_write_ = filled_;
      busy_ = true;
    }
    changed_.notify_all();
    filled_ = 0;
    return true;
  }

  bool start() {
    if (no_thread_) return false;
    try {
      if (!writing_) writing_.reset(new char[kHandOver]);
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::exception& error) {
      std::cout << "no thread to write a received file, the receiving thread writes it: " << error.what() << std::endl;
      no_thread_ = true;
      return false;
    }
  }

  void fail(int number) {
    std::lock_guard<std::mutex> guard(lock_);
    if (failure_ == 0) failure_ = number != 0 ? number : EIO;
  }

  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [this] { return busy_ || stop_; });
      if (!busy_) return;
      const char* data = writing_.get();
      const std::size_t size = to_write_;
      guard.unlock();
      const int failed = write_all(fd_, data, size) ? 0 : errno;
      // Hands written bytes to the disk as the transfer goes, so that making the
      // whole file durable at the end does not wait for all of them at once.
      unsynced_ += size;
      if (failed == 0 && unsynced_ >= kWritebackStep) {
        sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        unsynced_ = 0;
      }
      guard.lock();
      if (failed != 0 && failure_ == 0) failure_ = failed;
      busy_ = false;
      changed_.notify_all();
    }
  }

  const int fd_;
  // The receiving thread's side: the buffer it fills, and how far.
  std::unique_ptr<char[]> filling_;
  std::size_t filled_ = 0;
  bool no_thread_ = false;
  // The thread's side: how many bytes of its buffer to write, and how many it wrote
  // since the disk was last asked to take them.
  std::unique_ptr<char[]> writing_;
  std::size_t to_write_ = 0;
  std::uint64_t unsynced_ = 0;
  // Guarded by lock_: the swap of the buffers, and what the thread is doing.
  std::mutex lock_;
  std::condition_variable changed_;
  bool busy_ = false;  // the thread owns writing_
  bool stop_ = false;
  int failure_ = 0;  // errno of the first failed write
  std::thread thread_;
};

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

standard_file_output::standard_file_output() = default;

standard_file_output::~standard_file_output() {
  std::cout << "destroying file output" << '\n';
  close_file(false);
}

bool standard_file_output::drain() {
  if (!appender_ || appender_->drain()) return true;
  error = error_text(appender_->failure());
  return false;
}

bool standard_file_output::close_file(bool sync) {
  if (fd_ < 0) return true;
  bool ok = drain();
  appender_.reset();  // its thread ends before the file closes
  int failure = 0;
  if (ok && sync && fsync(fd_) != 0) {
    ok = false;
    failure = errno;
  }
  if (::close(fd_) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  fd_ = -1;
  if (failure != 0) error = error_text(failure);
  return ok;
}

bool standard_file_output::open_temp_file(const std::string& temp_name) {
  close_file(false);
  temp_filename = temp_name;
  const std::string path = received_temp_path(temp_name);
  temp_path = path;
  if (path.empty()) {
    error = download_error_text::invalid_file_name;
    return false;
  }
  // Only a file being written makes its folders; a failure shows as the open's.
  std::error_code folders;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), folders);
  if (folders) std::cout << "cannot make the folders of " << path << ": " << folders.message() << std::endl;
  // No link is followed and nothing but a regular file is written to; O_NONBLOCK
  // keeps a FIFO planted at the name from blocking the download.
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
  fd_ = fd;
  return true;
}

std::size_t standard_file_output::write_temp_bytes(const char* data, std::int32_t length) {
  if (fd_ < 0 || length <= 0) return 0;
  if (!appender_) appender_.reset(new file_appender(fd_));
  if (!appender_->append(data, static_cast<std::size_t>(length))) {
    error = error_text(appender_->failure());
    return 0;
  }
  return static_cast<std::size_t>(length);
}

void standard_file_output::flush() {
  // A failure stays with the file: its next write or its putting in place reports it.
  if (fd_ >= 0) drain();
}

bool standard_file_output::start_writeback() {
  // A small file goes to the disk with the rest of its batch; asking for each one
  // on its own costs more than it saves.
  if (fd_ < 0) return true;
  if (!drain()) return false;
  // The file waits open for the rest of its batch: its buffers and thread go now.
  appender_.reset();
  if (bytes_transferred >= kWriteBuffer) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

bool standard_file_output::close_temp_file(bool bytes_on_disk) {
  if (fd_ < 0) return true;
  // Every byte reaches the disk before the file takes its final name.
  if (!close_file(!bytes_on_disk)) return false;
  awaits_place_ = true;
  return true;
}

zelk_output::placing standard_file_output::place_at(const std::string& path) {
  if (!awaits_place_ || temp_path.empty() || path.empty()) {
    error = download_error_text::invalid_file_name;
    return placing::failed;
  }
  if (rename_no_replace(temp_path, path)) {
    set_final_path(path);
    awaits_place_ = false;
    placed_ = true;
    return placing::placed;
  }
  if (errno == EEXIST) return placing::name_taken;
  error = error_text(errno);
  std::cout << "rename of " << temp_path << " to " << path << " failed: " << error << std::endl;
  return placing::failed;
}

void standard_file_output::announce_completed() {
  if (!placed_) return;  // nothing was received here: whoever found the file told the page
  platform::to_native(json::dump(Json{{"action", "download_completed"},
                                      {"chat_id", download_id},
                                      {"device", sender_id},
                                      {"file_id", file_id},
                                      {"filepath", final_path()}}));
}

bool standard_file_output::delete_temp_file() {
  close_file(false);
  awaits_place_ = false;
  const std::string path = received_temp_path(temp_filename);
  if (path.empty()) return false;
  return std::remove(path.c_str()) == 0;
}

}  // namespace quorlin
