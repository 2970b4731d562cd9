/*
 * Passes files from the engine's thread to the lanes and collects them again. hand records the
 * file in the lane's engine-side fields, sets busy and leaves a job under the lane's lock; run
 * picks the job up, and run_download fetches it, clears busy and calls lane_done_. A lane stays
 * taken until take_finished empties it, which is later than the end of its download. stop ends the
 * threads, and after it no new one is started.
 */
#include "receive/lanes.h"

#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

#include "foundation/time_random.h"

namespace quorlin {

lane_set::lane_set(const download_steering& steering, std::function<void()> lane_done)
    : steering_(steering), lane_done_(std::move(lane_done)) {}

lane_set::~lane_set() { stop(); }

bool lane_set::any_running() const {
  for (const lane& l : lanes_) {
    if (l.current) return true;
  }
  return false;
}

bool lane_set::idle_lane() const {
  for (const lane& l : lanes_) {
    if (!l.current) return true;
  }
  return false;
}

lane_set::lane* lane_set::first_idle() {
  for (lane& l : lanes_) {
    if (!l.current) return &l;
  }
  return nullptr;
}

// Also true for a file whose download has ended but which take_finished has not collected yet, so
// it is not handed out twice in between.
bool lane_set::running(const std::string& file_id) const {
  for (const lane& l : lanes_) {
    if (l.current && l.current_file_id == file_id) return true;
  }
  return false;
}

std::size_t lane_set::running_for_host(const std::string& host) const {
  std::size_t count = 0;
  for (const lane& l : lanes_) {
    if (l.current && l.current_host == host) ++count;
  }
  return count;
}

bool lane_set::runs_download(const std::string& download_id) const {
  for (const lane& l : lanes_) {
    if (l.current && l.current_download_id == download_id) return true;
  }
  return false;
}

// The lane's part: runs the handed download, then tells the engine.
void lane_set::run_download(lane& l, zelk_output& d, const std::string& file_id, const std::string& download_id) {
  const std::uint64_t start = milliseconds_since_epoch();
  try {
    process_download_task(d, *l.connection, steering_, file_id, download_id);
  } catch (const std::exception& e) {
    std::cout << "the download of " << file_id << " failed: " << e.what() << std::endl;
    close_sender_connection(*l.connection);  // in no known state after a throw
  }
  // Written before the release store on busy, which pairs with the acquire load in take_finished:
  // an engine that sees busy false also sees everything the lane wrote to the sink. lane_done_
  // comes last, so the turn it wakes finds the lane done.
  d.finished = true;
  std::cout << " process download took " << milliseconds_since_epoch() - start << " ms\n";
  l.busy.store(false, std::memory_order_release);
  if (lane_done_) lane_done_();
}

void lane_set::run(lane& l) {
  std::unique_lock<std::mutex> guard(l.lock);
  while (true) {
    l.handed.wait(guard, [&] { return l.job != nullptr || l.quit; });
    if (l.quit) return;  // a job handed just now stays queued
    std::shared_ptr<zelk_output> job = std::move(l.job);
    l.job = nullptr;
    const std::string file_id = l.job_file_id, download_id = l.job_download_id;
    // The download runs unlocked; otherwise stop would block on this lock until the file was
    // through, before it could ask the connection to end.
    guard.unlock();
    run_download(l, *job, file_id, download_id);
    job.reset();
    guard.lock();
  }
}

void lane_set::hand(const std::string& file_id, const std::string& download_id, const std::string& sender,
                    const std::string& host) {
  lane& l = *first_idle();
  l.current = std::make_shared<standard_file_output>();
  l.current_download_id = download_id;
  l.current_file_id = file_id;
  l.current_sender = sender;
  l.current_host = host;
  l.giving_way = false;
  // A request to give way that was meant for the lane's previous file must not end this one.
  forget_give_way(*l.connection);
  last_handed_ = static_cast<std::size_t>(&l - lanes_.data());
  l.busy.store(true, std::memory_order_relaxed);  // published to the lane by its lock below
  // One attempt per lane: after a failure its files run on the calling thread. Checking stopped_
  // under threads_lock_ keeps a thread from starting once stop has begun to join.
  if (!l.thread_tried) {
    l.thread_tried = true;
    std::lock_guard<std::mutex> guard(threads_lock_);
    if (!stopped_) {
      try {
        l.thread = std::thread([this, &l] { run(l); });
      } catch (const std::system_error& e) {
        std::cout << "a download runs on the engine's thread: " << e.what() << std::endl;
      }
    }
  }
  if (!l.thread.joinable()) {
    run_download(l, *l.current, file_id, download_id);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(l.lock);
    l.job = l.current;
    l.job_file_id = file_id;
    l.job_download_id = download_id;
  }
  l.handed.notify_one();
}

void lane_set::take_finished(
    const std::function<void(const std::shared_ptr<zelk_output>& done, const std::string& download_id)>& close) {
  for (lane& l : lanes_) {
    if (!l.current || l.busy.load(std::memory_order_acquire)) continue;
    const std::shared_ptr<zelk_output> done = std::move(l.current);
    l.current = nullptr;
    // The lane is emptied before close is called, so a runs_download asked from within close
    // counts just the other lanes.
    const std::string download_id = std::move(l.current_download_id);
    l.current_download_id.clear();
    l.current_file_id.clear();
    l.current_sender.clear();
    l.current_host.clear();
    std::cout << "current download is " << done->filename << " 1 " << done->bytes_transferred << '\n';
    close(done, download_id);
  }
}

// With hosts A and A the result is A; with A and B, or with one lane idle, it is "".
std::string lane_set::sole_host() const {
  const std::string& first = lanes_.front().current_host;
  for (const lane& l : lanes_) {
    if (!l.current || l.current_host != first || l.giving_way) return "";
  }
  return first;
}

void lane_set::make_way(const std::string& for_sender) {
  lane& last = lanes_[last_handed_];
  // Makes sole_host return "" until this lane is handed a new file, so the other lane is not asked
  // as well. The lane must still hold a file here, which a non-empty sole_host guarantees.
  last.giving_way = true;
  std::cout << last.current->filename << " gives way to the files of " << for_sender << std::endl;
  ask_to_give_way(*last.connection);
}

void lane_set::close_connections() {
  for (lane& l : lanes_) close_sender_connection(*l.connection);
}

void lane_set::ask_to_end() {
  for (lane& l : lanes_) ask_to_give_way(*l.connection);
}

void lane_set::stop() {
  {
    std::lock_guard<std::mutex> guard(threads_lock_);
    if (stopped_) return;
    stopped_ = true;
  }
  for (lane& l : lanes_) {
    {
      std::lock_guard<std::mutex> guard(l.lock);
      // Set under the lane's lock, so that a lane between testing its condition and falling asleep
      // cannot miss the notice.
      l.quit = true;
    }
    l.handed.notify_one();
    // A reply that brings nothing ends too; the download sees the engine ending.
    ask_to_give_way(*l.connection);
  }
  // Joined in a second loop, once every lane has been asked, so the downloads wind down side by
  // side.
  for (lane& l : lanes_) {
    if (l.thread.joinable()) l.thread.join();
  }
}

}  // namespace quorlin
