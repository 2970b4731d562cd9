#include "receive/engine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <utility>

#include "foundation/quitting.h"
#include "foundation/time_random.h"
#include "receive/next_file.h"
#include "store/downloads.h"

namespace quorlin {

namespace {

constexpr std::uint64_t kRearmInterval = 15000;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

download_engine::download_engine(options given)
    : wake_delivery_(std::move(given.wake_delivery)),
      client_(given.client),
      lanes_(*this,
             [this] {
               {
                 std::lock_guard<std::mutex> lock(lock_);
                 lane_finished_ = true;
               }
               turn_wanted_.notify_all();
             }),
      committer_(wake_delivery_, [this] {
        {
          std::lock_guard<std::mutex> lock(lock_);
          batch_taken_ = true;
        }
        turn_wanted_.notify_all();
      }) {}

download_engine::~download_engine() { stop(); }

void download_engine::start() {
  std::call_once(started_, [this] {
    // What arrived before the last stop but was not yet made durable is fetched or
    // found again; none of it is in a batch of this run.
    requeue_arrived_files();
    std::lock_guard<std::mutex> lock(lock_);
    if (stopped_) return;
    thread_ = std::thread([this] {
      while (!ending()) pass();
    });
  });
}

void download_engine::stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  turn_wanted_.notify_all();
  // The turn under way waits neither for the committer nor for a download that runs
  // on the engine's own thread, connecting or not.
  committer_.refuse_batches();
  lanes_.ask_to_end();
  if (thread_.joinable()) thread_.join();
  lanes_.stop();
  // What was renamed is recorded where it went: the next start finds it there.
  committer_.stop();
  std::cout << "download engine stopped" << std::endl;
}

void download_engine::check_files_to_download(bool flag) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    std::cout << "setting check files to " << (flag ? 1 : 0) << '\n';
    check_files_ = flag;
    if (flag) ++wake_ups_;
  }
  if (flag) turn_wanted_.notify_all();
}

void download_engine::resume_downloader() { check_files_to_download(true); }

void download_engine::add_download(const std::string& file_id, const std::string& download_id) {
  forget_download_break(download_id);
  database::change_status_file_to_receive(file_id, download_id, "queued");
  resume_downloader();
}

void download_engine::break_download_if_running(const std::string& download_id) {
  std::lock_guard<std::mutex> lock(lock_);
  break_id_ = download_id;
}

void download_engine::forget_download_break(const std::string& download_id) {
  std::lock_guard<std::mutex> lock(lock_);
  if (break_id_ == download_id) break_id_.clear();
}

std::string download_engine::download_id_to_break() const {
  std::lock_guard<std::mutex> lock(lock_);
  return break_id_;
}

bool download_engine::check_files_wanted() const {
  std::lock_guard<std::mutex> lock(lock_);
  return check_files_;
}

void download_engine::set_client_options(const download_client_options& client) {
  std::lock_guard<std::mutex> lock(lock_);
  client_ = client;
}

download_client_options download_engine::client_options() const {
  std::lock_guard<std::mutex> lock(lock_);
  return client_;
}

bool download_engine::stop_requested(const std::string& download_id) const {
  std::lock_guard<std::mutex> lock(lock_);
  return !download_id.empty() && break_id_ == download_id;
}

bool download_engine::ending() const { return stopping_.load() || quitting(); }

void download_engine::wake_delivery() const {
  if (wake_delivery_) wake_delivery_();
}

bool download_engine::downloads_running() const { return lanes_.any_running(); }

void download_engine::close_download(const std::shared_ptr<zelk_output>& done) {
  quorlin::close_download(done, committer_);
}

void download_engine::commit_received_files() { committer_.commit_all(); }

// Closes every download whose lane is done with it; a stop of its download is
// forgotten once no other lane runs a file of that download. The download is the
// one the lane was handed: a file whose name was refused never filled in its sink.
void download_engine::close_finished_downloads() {
  lanes_.take_finished([this](const std::shared_ptr<zelk_output>& done, const std::string& download_id) {
    try {
      close_download(done);
    } catch (const std::exception& e) {
      std::cout << "closing the download of " << done->filename << " failed: " << e.what() << std::endl;
    }
    if (!lanes_.runs_download(download_id)) forget_download_break(download_id);
  });
}

void download_engine::check_db_for_new_files_to_download() {
  std::cout << milliseconds_since_epoch() << " checking db for new files" << '\n';
  if (ending()) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    lane_finished_ = false;
    batch_taken_ = false;
  }
  close_finished_downloads();
  if (committer_.batch_due()) committer_.hand_over();
  // With every lane busy the wanted turn stays wanted: it is served once a lane is done.
  if (!lanes_.idle_lane()) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      wake_ups_looked_at_ = wake_ups_;
    }
    return make_way_for_other_senders(lanes_, committer_, turns_);
  }
  // Cleared before the scan, so a wake-up during the downloads that start now is
  // served after them.
  check_files_to_download(false);
  start_next_downloads(lanes_, committer_, turns_);
}

void download_engine::wait_for_wanted_turn() {
  // What a turn could do when the wait ends; the engine's own state, read here on its thread.
  const bool lane_idle = lanes_.idle_lane();
  const bool one_host_holds_every_lane = !lanes_.sole_host().empty();
  const bool batch_waits = committer_.batch_waits();
  std::uint64_t due = committer_.batch_due_at();
  if (!downloads_running()) {
    const std::uint64_t rearm = last_rearm_ + kRearmInterval + 1;
    due = due == 0 ? rearm : std::min(due, rearm);
  }
  const auto wanted = [&] {
    return stopping_.load() || quitting() || lane_finished_ || (check_files_ && lane_idle) ||
           (batch_waits && batch_taken_) ||
           (one_host_holds_every_lane && check_files_ && wake_ups_ != wake_ups_looked_at_);
  };
  std::unique_lock<std::mutex> lock(lock_);
  if (due == 0) return turn_wanted_.wait(lock, wanted);
  const std::uint64_t now = milliseconds_since_epoch();
  turn_wanted_.wait_for(lock, std::chrono::milliseconds(due > now ? due - now : 0), wanted);
}

void download_engine::pass() {
  bool failed = false;
  try {
    const std::uint64_t now = milliseconds_since_epoch();
    if (!downloads_running() && now - last_rearm_ > kRearmInterval) {
      check_files_to_download(true);
      last_rearm_ = now;
    }
    bool wanted;
    {
      std::lock_guard<std::mutex> lock(lock_);
      wanted = check_files_ || lane_finished_;
      if (lane_finished_) std::cout << " looping finished downloads" << '\n';
      batch_taken_ = false;
    }
    if (wanted) {
      check_db_for_new_files_to_download();
    } else if (committer_.batch_due()) {
      committer_.hand_over();
    }
  } catch (const std::exception& e) {
    std::cout << "download engine turn failed: " << e.what() << std::endl;
    failed = true;
  }
  // After a failed turn the engine waits its while, so that a failing store is not
  // asked in a spin.
  if (failed) {
    std::unique_lock<std::mutex> lock(lock_);
    turn_wanted_.wait_for(lock, kPollInterval, [this] { return stopping_.load() || quitting(); });
  } else {
    wait_for_wanted_turn();
  }
}

}  // namespace quorlin
