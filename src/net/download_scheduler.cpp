#include "net/download_scheduler.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <system_error>
#include <iostream>
#include <thread>
#include <vector>

#include "net/delivery_wake.h"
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
// Read by the lanes until the process ends, so never destroyed.
std::string& download_id_to_break = *new std::string;

namespace {

// Wakes the engine's thread when a turn is wanted; used with lock_check_files_to_download.
std::condition_variable& turn_wanted() {
  static auto* wanted = new std::condition_variable;  // the engine thread may wait while the process ends
  return *wanted;
}

// A lane has finished a download that the engine has not closed yet; guarded by
// lock_check_files_to_download.
bool lane_finished = false;
// Wake-ups asked for so far; guarded by lock_check_files_to_download.
std::uint64_t wake_ups = 0;
// The wake-ups seen when the engine last looked for other senders' files while one
// sender held every lane. Engine thread only.
std::uint64_t wake_ups_looked_at = 0;
// The committer has finished a batch since the engine last looked, so a waiting batch
// may go early; guarded by lock_check_files_to_download.
bool batch_taken = false;
// When the idle engine last asked itself for a turn. Engine thread only.
std::uint64_t last_rearm = 0;

// A lane fetches one file at a time on a thread of its own, through a connection of
// its own, so that one file's request is answered while another's bytes are written
// and the sender and the receiver work at once. The engine hands a lane a file and
// closes the download once the lane is done with it.
struct download_lane {
  std::mutex lock;
  std::condition_variable handed;     // a job was handed over
  std::shared_ptr<zelk_output> job;   // guarded by lock: handed, not yet taken
  std::string job_file_id, job_download_id;  // guarded by lock
  // Set by the engine when it hands a job over, cleared by the lane once that
  // download is finished: until then only the lane touches the sink and connection.
  std::atomic<bool> busy{false};
  bool has_thread = false;  // engine only
  bool giving_way = false;  // engine only: asked to give way since it was handed its file
  std::shared_ptr<zelk_output> current;  // engine only: handed and not yet closed
  std::string current_download_id, current_file_id, current_sender;  // engine only
  sender_connection& connection = new_sender_connection();
};

std::array<download_lane, download_lanes>& lanes() {
  static auto* all = new std::array<download_lane, download_lanes>;  // lanes run while the process ends
  return *all;
}
// The lane that was handed a file last. Engine thread only.
std::size_t last_handed_lane = 0;

constexpr std::uint64_t kRearmInterval = 15000;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// How long the stop waits for a batch being put in place to be recorded.
constexpr auto kCommitStopLimit = std::chrono::seconds(10);

std::string now_text() { return std::to_string(milliseconds_since_epoch()); }

// True when a regular file of every announced byte stands under the final name.
bool in_place(zelk_output& d) {
  const std::string& path = d.final_path();
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == d.filesize;
}

// Files whose every byte has arrived, waiting to be made durable together: one wait
// for the disk serves a whole batch of small files. Engine thread only. A file counts
// as "complete" only once its bytes, its final name and the folder are on the disk.
struct received_batch {
  std::vector<std::shared_ptr<zelk_output>> files;
  std::uint64_t bytes = 0;
  std::uint64_t since = 0;
  bool last = false;  // nothing more was queued when it was handed over
};

constexpr std::size_t kBatchFiles = 256;
constexpr std::uint64_t kBatchBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kBatchAge = 500;
constexpr std::size_t kSyncWholeFileSystem = 4;
// Each batch costs a wait for the disk and a pass over the store: a batch goes early
// only once it is worth that.
constexpr std::size_t kEarlyBatchFiles = 64;
constexpr std::uint64_t kEarlyBatchBytes = 8 * 1024 * 1024;

received_batch& waiting() {
  static auto* batch = new received_batch;  // the engine thread may run while the process ends
  return *batch;
}

// The committer: one thread that makes a batch durable while the engine fetches the
// next files, so that the network does not wait for the disk. One batch at a time is
// handed over; the engine hands over the next only once that one is done.
struct committer_state {
  std::mutex lock;
  std::condition_variable changed;
  received_batch handed;                  // guarded by lock while not busy
  std::vector<std::string> handed_ids;    // guarded by lock
  bool busy = false;                      // guarded by lock: handed holds a batch not yet done
  bool stopping = false;                  // guarded by lock: the program stops, no batch is handed over
};

committer_state& committer() {
  static auto* state = new committer_state;  // the committer may run while the process ends
  return *state;
}

bool is_waiting(const std::string& file_id) {
  for (const auto& d : waiting().files) {
    if (d->file_id == file_id) return true;
  }
  committer_state& c = committer();
  std::lock_guard<std::mutex> guard(c.lock);
  return std::find(c.handed_ids.begin(), c.handed_ids.end(), file_id) != c.handed_ids.end();
}

bool committer_free() {
  committer_state& c = committer();
  std::lock_guard<std::mutex> guard(c.lock);
  return !c.busy;
}

// A batch goes to the committer as soon as it is free: the files that arrived while
// it worked are then made durable while the next ones arrive, and little is left
// for the end. A full or old batch goes even if that means waiting for it.
bool batch_due() {
  const received_batch& batch = waiting();
  if (batch.files.empty()) return false;
  return batch.files.size() >= kBatchFiles || batch.bytes >= kBatchBytes ||
         milliseconds_since_epoch() - batch.since >= kBatchAge ||
         ((batch.files.size() >= kEarlyBatchFiles || batch.bytes >= kEarlyBatchBytes) && committer_free());
}

void fail_received(zelk_output& d) {
  set_download_status(d.file_id, d.download_id, "error");
  send_download_error(d, d.error);
}

}  // namespace

void close_download(const std::shared_ptr<zelk_output>& done) {
  zelk_output& d = *done;
  std::cout << now_text() << " output is finished\n";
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
  send_download_progress(d, d.filename);
  if (!whole) {
    d.flush();
    // Its lane was wanted for another sender's file: it stays queued and resumes later.
    if (d.error == download_gave_way) return;
    fail_received(d);
    return;
  }
  if (!d.start_writeback()) {
    // The disk refused the last bytes (full, say): the file fails with the reason.
    std::cout << "the last bytes of " << d.filename << " were not written: " << d.error << std::endl;
    fail_received(d);
    return;
  }
  received_batch& batch = waiting();
  if (batch.files.empty()) batch.since = milliseconds_since_epoch();
  batch.files.push_back(done);
  batch.bytes += d.filesize;
}

namespace {

void requeue_arrived_files() {
  try {
    const int requeued = database::requeue_arrived_files_to_receive();
    if (requeued > 0) std::cout << requeued << " received files not yet in place are queued again" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "cannot queue again the received files not yet in place: " << e.what() << std::endl;
  }
}

}  // namespace

namespace {

// Files recorded complete whose senders were not told yet, and when they were last
// told: the committer's alone.
std::size_t untold = 0;
std::uint64_t told_at = 0;

// Tells the senders of the files recorded complete with one notice for many batches:
// every notice costs both devices a pass over the download, so while files keep
// arriving they are told at the pace of a full batch, and at once after the last.
void tell_senders(std::size_t recorded, bool last) {
  untold += recorded;
  const std::uint64_t now = milliseconds_since_epoch();
  if (untold == 0 || !(last || untold >= kBatchFiles || now - told_at >= kBatchAge)) return;
  wake_delivery();
  untold = 0;
  told_at = now;
}

// When the notice held back for pace is due; 0 while none is held back.
std::uint64_t notice_due() { return untold == 0 ? 0 : told_at + kBatchAge; }


// The committer's search for free names: it goes on from the last number taken for
// a name, batch after batch. The committer's alone (or the engine's when there is no
// committer thread).
free_name_search& committer_names() {
  static auto* names = new free_name_search;  // the committer may run while the process ends
  return *names;
}

constexpr int kPlaceAttempts = 4;

// Renames d's closed temporary file to target, the place recorded for it. When
// something took that name meanwhile, the next free one is recorded first, then
// tried. False, with the reason in d's error, when d could not be put in place.
bool place_where_recorded(zelk_output& d, std::string target, free_name_search& names) {
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    switch (d.place_at(target)) {
      case zelk_output::placing::placed:
        return true;
      case zelk_output::placing::failed:
        return false;
      case zelk_output::placing::name_taken:
        break;
    }
    target = next_free_received_path(names, d.final_path());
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
void make_durable(const received_batch& batch) {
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
  free_name_search& names = committer_names();
  names.handed.clear();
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
    std::string target = d.awaits_place() ? next_free_received_path(names, d.final_path()) : "";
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
    if (!targets[i].empty() && !place_where_recorded(d, targets[i], names)) {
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
  for (const auto& d : placed) d->announce_completed();
  tell_senders(placed.size(), batch.last);
}

// Makes the handed batch durable, then frees the committer for the next one.
void commit_handed_batch() {
  committer_state& c = committer();
  try {
    make_durable(c.handed);  // not touched by others while busy
  } catch (const std::exception& e) {
    // Its files stay "arrived"; the next start puts in place those with a recorded place.
    std::cout << "making " << c.handed.files.size() << " received files durable failed: " << e.what() << std::endl;
  }
  {
    std::lock_guard<std::mutex> guard(c.lock);
    c.handed = received_batch{};
    c.handed_ids.clear();
    c.busy = false;
  }
  c.changed.notify_all();
}

void run_committer() {
  committer_state& c = committer();
  std::unique_lock<std::mutex> guard(c.lock);
  while (true) {
    // A notice held back for pace goes out once its pace is up, batch or no batch: a
    // lane may fetch a large file for minutes after the last small one arrived.
    const std::uint64_t due = notice_due();
    if (due == 0) {
      c.changed.wait(guard, [&] { return c.busy; });
    } else {
      const std::uint64_t now = milliseconds_since_epoch();
      const auto pause = std::chrono::milliseconds(due > now ? due - now : 0);
      if (!c.changed.wait_for(guard, pause, [&] { return c.busy; })) {
        guard.unlock();
        tell_senders(0, false);
        guard.lock();
        continue;
      }
    }
    guard.unlock();
    commit_handed_batch();
    // A batch that waited for the committer may go now.
    {
      std::lock_guard<std::mutex> lock(lock_check_files_to_download);
      batch_taken = true;
    }
    turn_wanted().notify_all();
    guard.lock();
  }
}

// Waits until the committer holds no batch.
void wait_for_committer() {
  committer_state& c = committer();
  std::unique_lock<std::mutex> guard(c.lock);
  c.changed.wait(guard, [&] { return !c.busy; });
}

// Hands the waiting batch to the committer once it is free; without a committer
// thread the batch is made durable here.
// An empty batch handed over as the last one still tells the senders of files that
// earlier batches recorded and did not tell yet.
void hand_over_batch(bool last = false) {
  if (waiting().files.empty() && !last) return;
  waiting().last = last;
  static const bool started = [] {
    try {
      std::thread(run_committer).detach();
      return true;
    } catch (const std::system_error& e) {
      std::cout << "received files are made durable on the engine's thread: " << e.what() << std::endl;
      return false;
    }
  }();
  committer_state& c = committer();
  {
    std::unique_lock<std::mutex> guard(c.lock);
    c.changed.wait(guard, [&] { return !c.busy; });
    // Once the program stops no commit begins: these files stay "arrived", and the
    // next start queues them again and puts each in place from its temporary file.
    if (c.stopping) return;
    c.handed = std::move(waiting());
    waiting() = received_batch{};
    // No committer to tell the senders later: they are told with each batch.
    if (!started) c.handed.last = true;
    for (const auto& d : c.handed.files) c.handed_ids.push_back(d->file_id);
    c.busy = true;
  }
  if (started) {
    c.changed.notify_all();
  } else {
    commit_handed_batch();
  }
}

// The lane's part: runs the handed download, then tells the engine.
void run_download(download_lane& lane, zelk_output& d, const std::string& file_id, const std::string& download_id) {
  const std::uint64_t start = milliseconds_since_epoch();
  try {
    process_download_task(d, lane.connection, file_id, download_id);
  } catch (const std::exception& e) {
    std::cout << "the download of " << file_id << " failed: " << e.what() << std::endl;
    close_sender_connection(lane.connection);  // in no known state after a throw
  }
  d.finished = true;
  std::cout << " process download took " << milliseconds_since_epoch() - start << " ms\n";
  lane.busy.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(lock_check_files_to_download);
    lane_finished = true;
  }
  turn_wanted().notify_all();
}

void run_lane(download_lane& lane) {
  std::unique_lock<std::mutex> guard(lane.lock);
  while (true) {
    lane.handed.wait(guard, [&] { return lane.job != nullptr; });
    std::shared_ptr<zelk_output> job = std::move(lane.job);
    lane.job = nullptr;
    const std::string file_id = lane.job_file_id, download_id = lane.job_download_id;
    guard.unlock();
    run_download(lane, *job, file_id, download_id);
    job.reset();
    guard.lock();
  }
}

// Hands the file to an idle lane. A lane without a thread of its own (none could be
// started) runs it here, on the engine's thread.
void hand_to_lane(download_lane& lane, const std::string& file_id, const std::string& download_id,
                  const std::string& sender) {
  lane.current = std::make_shared<standard_file_output>();
  lane.current_download_id = download_id;
  lane.current_file_id = file_id;
  lane.current_sender = sender;
  lane.giving_way = false;
  forget_give_way(lane.connection);
  last_handed_lane = static_cast<std::size_t>(&lane - lanes().data());
  lane.busy.store(true, std::memory_order_relaxed);  // published to the lane by its lock below
  if (!lane.has_thread) {
    try {
      std::thread(run_lane, std::ref(lane)).detach();
      lane.has_thread = true;
    } catch (const std::system_error& e) {
      std::cout << "a download runs on the engine's thread: " << e.what() << std::endl;
    }
  }
  if (!lane.has_thread) {
    run_download(lane, *lane.current, file_id, download_id);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lane.lock);
    lane.job = lane.current;
    lane.job_file_id = file_id;
    lane.job_download_id = download_id;
  }
  lane.handed.notify_one();
}

bool is_running(const std::string& file_id) {
  for (const download_lane& lane : lanes()) {
    if (lane.current && lane.current_file_id == file_id) return true;
  }
  return false;
}

download_lane* idle_lane() {
  for (download_lane& lane : lanes()) {
    if (!lane.current) return &lane;
  }
  return nullptr;
}

// Closes every download whose lane is done with it; a stop of its download is
// forgotten once no other lane runs a file of that download.
void close_finished_downloads() {
  for (download_lane& lane : lanes()) {
    if (!lane.current || lane.busy.load(std::memory_order_acquire)) continue;
    const std::shared_ptr<zelk_output> done = std::move(lane.current);
    lane.current = nullptr;
    const std::string download_id = std::move(lane.current_download_id);
    lane.current_file_id.clear();
    lane.current_sender.clear();
    std::cout << "current download is " << done->filename << " 1 " << done->bytes_transferred << '\n';
    try {
      close_download(done);
    } catch (const std::exception& e) {
      std::cout << "closing the download of " << done->filename << " failed: " << e.what() << std::endl;
    }
    bool still_running = false;
    for (const download_lane& other : lanes()) {
      if (other.current && other.current_download_id == download_id) still_running = true;
    }
    if (!still_running) forget_download_break(download_id);
  }
}

std::size_t lanes_running(const std::string& sender) {
  std::size_t count = 0;
  for (const download_lane& lane : lanes()) {
    if (lane.current && lane.current_sender == sender) ++count;
  }
  return count;
}

// Calls take with each queued file of the sender that no lane runs and no batch
// holds, in queue order, until take returns false or the queue ends. The queue is
// read a page at a time, each twice the last, so that files passed by (running ones
// are still queued, and one whose mark as arrived failed waits for its batch) never
// hide the files behind them. False when the queue ended or could not be read.
bool for_each_startable(const std::string& sender,
                        const std::function<bool(const Json& entry, const std::string& file_id)>& take) {
  int limit = static_cast<int>(2 * download_lanes);
  int offset = 0;
  while (true) {
    std::vector<Json> entries;
    try {
      entries = database::next_files_from_download_queue(sender, limit, offset);
    } catch (const std::exception& e) {
      std::cout << "cannot read the download queue of " << sender << ": " << e.what() << std::endl;
      return false;
    }
    for (const Json& entry : entries) {
      const std::string file_id = json::get_string(entry, "file_id");
      if (file_id.empty() || is_running(file_id) || is_waiting(file_id)) continue;
      if (!take(entry, file_id)) return true;
    }
    if (entries.size() < static_cast<std::size_t>(limit)) return false;
    offset += limit;
    limit *= 2;
  }
}

// Hands the sender's next queued files to the idle lanes while it runs fewer than
// most files. False when its queue holds nothing more to start.
bool start_files_of(const std::string& sender, std::size_t most) {
  if (!idle_lane() || lanes_running(sender) >= most) return true;
  return for_each_startable(sender, [&](const Json& entry, const std::string& file_id) {
    download_lane* lane = idle_lane();
    if (!lane || lanes_running(sender) >= most) return false;
    std::cout << "we found a file " << json::dump(entry) << "\n";
    hand_to_lane(*lane, file_id, json::get_string(entry, "download_id"), sender);
    return true;
  });
}

// Hands the next queued files of the connected senders to the idle lanes. A sender
// takes the last idle lane only when no other connected sender has a file to start,
// so that one slow sender never holds back every other sender's files. When a lane
// finds nothing more to fetch, what arrived goes to be made durable; once no lane
// runs, that is waited for and the connections are let go.
void start_next_downloads() {
  // A sender whose queue ran out in the first round is not read again in the second.
  std::vector<std::string> with_more;
  for (const std::string& sender : sessions::connected_devices()) {
    if (!idle_lane()) return;
    if (start_files_of(sender, download_lanes - 1)) with_more.push_back(sender);
  }
  for (const std::string& sender : with_more) {
    if (!idle_lane()) return;
    start_files_of(sender, download_lanes);
  }
  if (!idle_lane()) return;
  if (downloads_running()) {
    hand_over_batch();
    return;
  }
  // Nothing more to fetch now: what arrived is made durable and the connections let go.
  commit_received_files();
  for (download_lane& lane : lanes()) close_sender_connection(lane.connection);
}

// The sender of every lane's file, when all lanes run files of one sender and none
// of them was asked to give way yet; "" otherwise.
std::string sole_sender() {
  const std::string& first = lanes().front().current_sender;
  for (const download_lane& lane : lanes()) {
    if (!lane.current || lane.current_sender != first || lane.giving_way) return "";
  }
  return first;
}

bool has_file_to_start(const std::string& sender) {
  bool found = false;
  for_each_startable(sender, [&](const Json&, const std::string&) {
    found = true;
    return false;
  });
  return found;
}

// Every lane runs a file of one sender, and files may have been queued since: when
// another connected sender has a file to start, the lane handed its file last gives
// way (its file stays queued and resumes later), so that a slow sender never holds
// back every other sender's files.
void make_way_for_other_senders() {
  {
    std::lock_guard<std::mutex> lock(lock_check_files_to_download);
    wake_ups_looked_at = wake_ups;
  }
  const std::string holder = sole_sender();
  if (holder.empty()) return;
  for (const std::string& sender : sessions::connected_devices()) {
    if (sender == holder || !has_file_to_start(sender)) continue;
    download_lane& last = lanes()[last_handed_lane];
    last.giving_way = true;
    std::cout << last.current->filename << " gives way to the files of " << sender << std::endl;
    ask_to_give_way(last.connection);
    return;
  }
}

}  // namespace

void commit_received_files() {
  hand_over_batch(true);
  wait_for_committer();
}

void finish_commits_at_stop() {
  committer_state& c = committer();
  std::unique_lock<std::mutex> guard(c.lock);
  c.stopping = true;
  if (!c.changed.wait_for(guard, kCommitStopLimit, [&] { return !c.busy; })) {
    // What was renamed is recorded where it went: the next start finds it there.
    std::cout << "stopping while received files are being put in place" << std::endl;
  }
}

void check_files_to_download(bool flag) {
  {
    std::lock_guard<std::mutex> lock(lock_check_files_to_download);
    std::cout << "setting check files to " << (flag ? 1 : 0) << '\n';
    _check_files_to_download = flag;
    if (flag) ++wake_ups;
  }
  if (flag) turn_wanted().notify_all();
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

bool downloads_running() {
  for (const download_lane& lane : lanes()) {
    if (lane.current) return true;
  }
  return false;
}

void check_db_for_new_files_to_download() {
  std::cout << now_text() << " checking db for new files" << '\n';
  if (quitting()) return;
  {
    std::lock_guard<std::mutex> lock(lock_check_files_to_download);
    lane_finished = false;
    batch_taken = false;
  }
  close_finished_downloads();
  if (batch_due()) hand_over_batch();
  // With every lane busy the wanted turn stays wanted: it is served once a lane is done.
  if (!idle_lane()) return make_way_for_other_senders();
  // Cleared before the scan, so a wake-up during the downloads that start now is
  // served after them.
  check_files_to_download(false);
  start_next_downloads();
}

void wait_for_wanted_turn() {
  // What a turn could do when the wait ends; the engine's own state, read here on its thread.
  const bool lane_idle = idle_lane() != nullptr;
  const bool one_sender_holds_every_lane = !sole_sender().empty();
  const bool batch_waits = !waiting().files.empty();
  std::uint64_t due = batch_waits ? waiting().since + kBatchAge : 0;
  if (!downloads_running()) {
    const std::uint64_t rearm = last_rearm + kRearmInterval + 1;
    due = due == 0 ? rearm : std::min(due, rearm);
  }
  const auto wanted = [&] {
    return quitting() || lane_finished || (_check_files_to_download && lane_idle) || (batch_waits && batch_taken) ||
           (one_sender_holds_every_lane && _check_files_to_download && wake_ups != wake_ups_looked_at);
  };
  std::unique_lock<std::mutex> lock(lock_check_files_to_download);
  if (due == 0) return turn_wanted().wait(lock, wanted);
  const std::uint64_t now = milliseconds_since_epoch();
  turn_wanted().wait_for(lock, std::chrono::milliseconds(due > now ? due - now : 0), wanted);
}

void download_engine_pass() {
  bool failed = false;
  try {
    const std::uint64_t now = milliseconds_since_epoch();
    if (!downloads_running() && now - last_rearm > kRearmInterval) {
      check_files_to_download(true);
      last_rearm = now;
    }
    bool wanted;
    {
      std::lock_guard<std::mutex> lock(lock_check_files_to_download);
      wanted = _check_files_to_download || lane_finished;
      if (lane_finished) std::cout << " looping finished downloads" << '\n';
      batch_taken = false;
    }
    if (wanted) {
      check_db_for_new_files_to_download();
    } else if (batch_due()) {
      hand_over_batch();
    }
  } catch (const std::exception& e) {
    std::cout << "download engine turn failed: " << e.what() << std::endl;
    failed = true;
  }
  // After a failed turn the engine waits its while, so that a failing store is not
  // asked in a spin.
  if (failed) {
    std::unique_lock<std::mutex> lock(lock_check_files_to_download);
    turn_wanted().wait_for(lock, kPollInterval, [] { return quitting(); });
  } else {
    wait_for_wanted_turn();
  }
}

void start_download_network_thread() {
  while (!quitting()) download_engine_pass();
}

void start_downloader() {
  static std::once_flag started;
  std::call_once(started, [] {
    // What arrived before the last stop but was not yet made durable is fetched or
    // found again; none of it is in a batch of this run.
    requeue_arrived_files();
    std::thread(start_download_network_thread).detach();
  });
}

}  // namespace quorlin
