#include "receive/committer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

#include "foundation/time_random.h"
#include "receive/task.h"
#include "store/downloads.h"

namespace quorlin {

namespace {

constexpr std::size_t kBatchFiles = 256;
constexpr std::uint64_t kBatchBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kBatchAge = 500;
constexpr std::size_t kSyncWholeFileSystem = 4;
// Each batch costs a wait for the disk and a pass over the store: a batch goes early
// only once it is worth that.
constexpr std::size_t kEarlyBatchFiles = 64;
constexpr std::uint64_t kEarlyBatchBytes = 8 * 1024 * 1024;
constexpr int kPlaceAttempts = 4;
// How long the stop waits for the batch being made durable.
constexpr auto kStopWait = std::chrono::seconds(3);

// True when a regular file of every announced byte stands under the final name.
bool in_place(zelk_output& d) {
  const std::string& path = d.final_path();
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == d.filesize;
}

}  // namespace

void fail_received(zelk_output& d) {
  set_download_status(d.file_id, d.download_id, "error");
  send_download_error(d, d.error);
}

void requeue_arrived_files() {
  try {
    const int requeued = database::requeue_arrived_files_to_receive();
    if (requeued > 0) std::cout << requeued << " received files not yet in place are queued again" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "cannot queue again the received files not yet in place: " << e.what() << std::endl;
  }
}

void close_download(const std::shared_ptr<zelk_output>& done, committer& batches) {
  zelk_output& d = *done;
  std::cout << milliseconds_since_epoch() << " output is finished\n";
  // A file refused before it began: the task stored its status, nothing else to tell.
  if (d.file_id.empty()) return;
  // Bytes count only in this download's own temporary file, or in the file that the
  // store shows this device received: never in whatever stands at the name.
  const bool whole = d.bytes_transferred == d.filesize && (d.has_temp_file() || d.already_received);
  try {
    // A whole file leaves the queue with its count: the next pick need not pass it by.
    if (whole) {
      database::mark_file_to_receive_arrived(d.file_id, d.bytes_transferred);
    } else {
      database::update_bytes_transferred_file_to_receive(d.file_id, d.bytes_transferred);
    }
  } catch (const std::exception& e) {
    std::cout << "cannot store the received count of " << d.file_id << ": " << e.what() << std::endl;
  }
  if (!whole) {
    // Nothing came: the file stays queued and waits for its sender, as its item says.
    if (d.error == download_sender_away) {
      d.flush();
      std::cout << d.filename << " waits for its sender " << d.sender_id << std::endl;
      return;
    }
    send_download_progress(d, d.filename);
    d.flush();
    // Its lane was wanted for another sender's file: it stays queued and resumes later.
    if (d.error == download_gave_way) return;
    // The person stopped it: it reads as stopped, not failed, until it is asked for again.
    if (d.error == download_error_text::stopped_by_user) {
      set_download_status(d.file_id, d.download_id, "stopped");
      send_download_error(d, d.error);
      return;
    }
    fail_received(d);
    return;
  }
  if (!d.start_writeback()) {
    // The disk refused the last bytes (full, say): the file fails with the reason.
    std::cout << "the last bytes of " << d.filename << " were not written: " << d.error << std::endl;
    fail_received(d);
    return;
  }
  batches.add(done);
}

committer::committer(std::function<void()> wake_delivery, std::function<void()> batch_done)
    : wake_delivery_(std::move(wake_delivery)), batch_done_(std::move(batch_done)) {}

committer::~committer() {
  stop();
  // A batch that the stop did not wait for to the end: its thread still uses this object.
  if (thread_.joinable()) thread_.join();
}

void committer::add(std::shared_ptr<zelk_output> file) {
  if (waiting_.files.empty()) waiting_.since = milliseconds_since_epoch();
  waiting_.bytes += file->filesize;
  waiting_.files.push_back(std::move(file));
}

bool committer::holds(const std::string& file_id) {
  for (const auto& d : waiting_.files) {
    if (d->file_id == file_id) return true;
  }
  std::lock_guard<std::mutex> guard(lock_);
  return std::find(handed_ids_.begin(), handed_ids_.end(), file_id) != handed_ids_.end();
}

std::uint64_t committer::batch_due_at() const { return waiting_.files.empty() ? 0 : waiting_.since + kBatchAge; }

bool committer::free_now() {
  std::lock_guard<std::mutex> guard(lock_);
  return !busy_;
}

bool committer::batch_due() {
  if (waiting_.files.empty()) return false;
  return waiting_.files.size() >= kBatchFiles || waiting_.bytes >= kBatchBytes ||
         milliseconds_since_epoch() - waiting_.since >= kBatchAge ||
         ((waiting_.files.size() >= kEarlyBatchFiles || waiting_.bytes >= kEarlyBatchBytes) && free_now());
}

// Tells the senders of the files recorded complete with one notice for many batches:
// every notice costs both devices a pass over the download, so while files keep
// arriving they are told at the pace of a full batch, and at once after the last.
void committer::tell_senders(std::size_t recorded, bool last) {
  untold_ += recorded;
  const std::uint64_t now = milliseconds_since_epoch();
  if (untold_ == 0 || !(last || untold_ >= kBatchFiles || now - told_at_ >= kBatchAge)) return;
  if (wake_delivery_) wake_delivery_();
  untold_ = 0;
  told_at_ = now;
}

// When the notice held back for pace is due; 0 while none is held back.
std::uint64_t committer::notice_due() const { return untold_ == 0 ? 0 : told_at_ + kBatchAge; }

// Renames d's closed temporary file to target, the place recorded for it. When
// something took that name meanwhile, the next free one is recorded first, then
// tried. False, with the reason in d's error, when d could not be put in place.
bool committer::place_where_recorded(zelk_output& d, std::string target) {
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    switch (d.place_at(target)) {
      case zelk_output::placing::placed:
        return true;
      case zelk_output::placing::failed:
        return false;
      case zelk_output::placing::name_taken:
        break;
    }
    target = next_free_received_path(names_, d.final_path());
    if (target.empty()) break;
    try {
      database::record_received_paths({Json{{"id", d.file_id}, {"path", target}}});
    } catch (const std::exception& e) {
      std::cout << "cannot record where " << d.file_id << " goes: " << e.what() << std::endl;
      d.error = e.what();
      return false;
    }
  }
  d.error = download_error_text::no_free_name;
  return false;
}

// Makes a batch durable (bytes, final names, folders), then records its files
// "complete", tells the page and asks for one notice to their senders. A file is
// renamed only to the place recorded for it just before, so one that stands in place
// is this download's own whatever becomes of the rest of the commit: a failed
// record, or a stop, leaves it to be found there, not fetched again beside itself.
void committer::make_durable(const received_batch& batch) {
  std::vector<std::string> folders;
  for (const auto& done : batch.files) {
    const std::string& path = done->final_path();
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  // Many small files: one wait for the disk for the whole batch (failing that, one
  // per file). A few files: one wait each, which does not also wait for whatever
  // else the rest of the system has written.
  const bool bytes_on_disk = batch.files.size() >= kSyncWholeFileSystem && sync_file_systems_of(folders);
  names_.handed.clear();
  std::vector<std::shared_ptr<zelk_output>> ready;
  std::vector<std::string> targets;
  std::vector<Json> recorded;
  for (const auto& done : batch.files) {
    zelk_output& d = *done;
    if (!d.close_temp_file(bytes_on_disk)) {
      std::cout << "the bytes of " << d.filename << " did not reach the disk: " << d.error << std::endl;
      fail_received(d);
      continue;
    }
    // A file that its task found in place has nothing to rename.
    std::string target = d.awaits_place() ? next_free_received_path(names_, d.final_path()) : "";
    if (d.awaits_place() && target.empty()) {
      d.error = download_error_text::no_free_name;
      fail_received(d);
      continue;
    }
    if (!target.empty()) recorded.push_back(Json{{"id", d.file_id}, {"path", target}});
    ready.push_back(done);
    targets.push_back(std::move(target));
  }
  try {
    if (!recorded.empty()) database::record_received_paths(recorded);
  } catch (const std::exception& e) {
    std::cout << "cannot record where " << recorded.size() << " received files go: " << e.what() << std::endl;
    // Nothing was renamed: queued again, each is put in place from its whole temporary file.
    requeue_arrived_files();
    return tell_senders(0, batch.last);
  }
  std::vector<std::shared_ptr<zelk_output>> placed;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    zelk_output& d = *ready[i];
    if (!targets[i].empty() && !place_where_recorded(d, targets[i])) {
      std::cout << d.filename << " cannot be put in place: " << d.error << std::endl;
      fail_received(d);
      continue;
    }
    if (!in_place(d)) {
      std::cout << "no file of " << d.filesize << " bytes stands at " << d.filename << std::endl;
      fail_received(d);
      continue;
    }
    placed.push_back(ready[i]);
  }
  for (const std::string& folder : folders) sync_folder_of(folder);
  if (placed.empty()) return tell_senders(0, batch.last);
  std::vector<Json> ids;
  for (const auto& d : placed) ids.push_back(Json{{"id", d->file_id}, {"path", d->final_path()}});
  try {
    database::record_files_received(ids);
  } catch (const std::exception& e) {
    std::cout << "cannot record " << ids.size() << " received files complete: " << e.what() << std::endl;
    // Queued again, each is found where it was recorded to go and recorded complete then.
    requeue_arrived_files();
    return tell_senders(0, batch.last);
  }
  // Only now does the page hear that every byte is in: the file stands at its place,
  // so whatever the page offers for a complete file finds it there.
  for (const auto& d : placed) {
    if (!d->already_received) send_download_progress(*d, d->final_path());
    d->announce_completed();
  }
  tell_senders(placed.size(), batch.last);
}

// Makes the handed batch durable, then frees the committer for the next one.
void committer::commit_handed_batch() {
  try {
    make_durable(handed_);  // not touched by others while busy
  } catch (const std::exception& e) {
    // Its files stay "arrived"; the next start puts in place those with a recorded place.
    std::cout << "making " << handed_.files.size() << " received files durable failed: " << e.what() << std::endl;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    handed_ = received_batch{};
    handed_ids_.clear();
    busy_ = false;
  }
  changed_.notify_all();
}

void committer::run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (true) {
    // A notice held back for pace goes out once its pace is up, batch or no batch: a
    // lane may fetch a large file for minutes after the last small one arrived.
    const std::uint64_t due = notice_due();
    const auto wanted = [&] { return busy_ || stopping_; };
    if (due == 0) {
      changed_.wait(guard, wanted);
    } else {
      const std::uint64_t now = milliseconds_since_epoch();
      const auto pause = std::chrono::milliseconds(due > now ? due - now : 0);
      if (!changed_.wait_for(guard, pause, wanted)) {
        guard.unlock();
        tell_senders(0, false);
        guard.lock();
        continue;
      }
    }
    if (!busy_) return;  // stopping, with no batch under way
    guard.unlock();
    commit_handed_batch();
    // A batch that waited for the committer may go now.
    if (batch_done_) batch_done_();
    guard.lock();
  }
}

void committer::wait_until_free() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return !busy_ || stopping_; });
}

void committer::hand_over(bool last) {
  if (waiting_.files.empty() && !last) return;
  waiting_.last = last;
  if (!thread_tried_) {
    thread_tried_ = true;
    std::lock_guard<std::mutex> guard(lock_);
    // Never after the stop, which joins only a thread it can see.
    if (!stopping_) {
      try {
        thread_ = std::thread([this] { run(); });
        has_thread_ = true;
      } catch (const std::system_error& e) {
        std::cout << "received files are made durable on the engine's thread: " << e.what() << std::endl;
      }
    }
  }
  {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return !busy_ || stopping_; });
    // Once the engine stops no commit begins: these files stay "arrived", and the
    // next start queues them again and puts each in place from its temporary file.
    if (stopping_) return;
    handed_ = std::move(waiting_);
    waiting_ = received_batch{};
    // No committer to tell the senders later: they are told with each batch.
    if (!has_thread_) handed_.last = true;
    for (const auto& d : handed_.files) handed_ids_.push_back(d->file_id);
    busy_ = true;
  }
  if (has_thread_) {
    changed_.notify_all();
  } else {
    commit_handed_batch();
  }
}

void committer::commit_all() {
  hand_over(true);
  wait_until_free();
}

void committer::refuse_batches() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
}

bool committer::stop() {
  refuse_batches();
  {
    std::unique_lock<std::mutex> guard(lock_);
    // The thread ends once the batch under way is made durable and recorded. A disk
    // that takes longer is not waited for: every file of the batch was recorded
    // where it goes before any was renamed, so the next start finds each where it
    // went, or queues it again.
    if (!changed_.wait_for(guard, kStopWait, [&] { return !busy_; })) {
      std::cout << "the stop leaves the received files being made durable to their thread" << std::endl;
      return false;
    }
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace quorlin
