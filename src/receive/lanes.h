#pragma once
// The lanes of the download engine: each fetches one file at a time on a thread of
// its own, through a connection of its own, so that one file's request is answered
// while another's bytes are written and the sender and the receiver work at once.
// The engine hands a lane a file and closes the download once the lane is done.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "receive/sink.h"
#include "receive/task.h"

namespace quorlin {

// How many files are fetched at once: one file's request and its sender's work go on
// while another file's bytes are written here.
constexpr std::size_t download_lanes = 2;

class lane_set {
 public:
  // lane_done is told, on the lane's thread, each time a lane is done with its download.
  lane_set(const download_steering& steering, std::function<void()> lane_done);
  ~lane_set();
  lane_set(const lane_set&) = delete;
  lane_set& operator=(const lane_set&) = delete;

  // The rest is the engine's (its thread, or a test's that runs turns itself).
  // True when a lane was handed a file that the engine has not closed yet.
  bool any_running() const;
  bool idle_lane() const;
  // True while a lane runs that file.
  bool running(const std::string& file_id) const;
  // How many lanes run files of senders of that host.
  std::size_t running_for_host(const std::string& host) const;
  // Hands the file of the sender at that host to an idle lane (there must be one). A
  // lane without a thread of its own (none could be started) runs it here, on the
  // calling thread.
  void hand(const std::string& file_id, const std::string& download_id, const std::string& sender,
            const std::string& host);
  // Takes every download whose lane is done with it from its lane (which is idle
  // then) and hands it to close with the download id the lane was handed: a file
  // refused before it began leaves the sink's own id empty.
  void take_finished(
      const std::function<void(const std::shared_ptr<zelk_output>& done, const std::string& download_id)>& close);
  // True while a lane runs a file of that download.
  bool runs_download(const std::string& download_id) const;
  // The host of every lane's sender, when all lanes run files of one host and none
  // of them was asked to give way yet; "" otherwise.
  std::string sole_host() const;
  // The lane handed its file last gives way to another sender's files.
  void make_way(const std::string& for_sender);
  // Lets go of the connections kept to senders.
  void close_connections();
  // Asks every running download to end where it is, connecting or not (untold: its
  // file stays queued). Any thread, also while the engine turns.
  void ask_to_end();
  // Asks every running download to end, and ends and joins the lanes' threads. Any
  // thread, once the engine turns no more.
  void stop();

 private:
  struct lane {
    std::mutex lock;
    std::condition_variable handed;           // a job was handed over, or the lanes stop
    std::shared_ptr<zelk_output> job;         // guarded by lock: handed, not yet taken
    std::string job_file_id, job_download_id;  // guarded by lock
    bool quit = false;                        // guarded by lock
    // Set by the engine when it hands a job over, cleared by the lane once that
    // download is finished: until then only the lane touches the sink and connection.
    std::atomic<bool> busy{false};
    std::thread thread;
    bool thread_tried = false;  // engine only
    bool giving_way = false;   // engine only: asked to give way since it was handed its file
    std::shared_ptr<zelk_output> current;  // engine only: handed and not yet closed
    std::string current_download_id, current_file_id, current_sender, current_host;  // engine only
    sender_connection_handle connection = new_sender_connection();
  };

  void run_download(lane& l, zelk_output& d, const std::string& file_id, const std::string& download_id);
  void run(lane& l);
  lane* first_idle();

  const download_steering& steering_;
  const std::function<void()> lane_done_;
  std::array<lane, download_lanes> lanes_;
  std::size_t last_handed_ = 0;  // engine only
  std::mutex threads_lock_;  // guards starting the lanes' threads against the stop
  bool stopped_ = false;     // guarded by threads_lock_
};

}  // namespace quorlin
