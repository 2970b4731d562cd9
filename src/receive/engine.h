#pragma once
// The download engine: one thread of its own that hands the queued files of the
// connected peers to a few lanes, each fetching one file at a time through a
// connection of its own, closes each download once its lane is done, and hands
// whole files to the committer, which makes them durable. Every piece of its state
// is a member: the core makes one when it starts and ends it when it stops; a test
// makes its own, and may run its turns on its own thread instead of start().

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "receive/committer.h"
#include "receive/lanes.h"
#include "receive/next_file.h"
#include "receive/sink.h"
#include "receive/task.h"

namespace quorlin {

class download_engine final : public download_steering {
 public:
  struct options {
    download_client_options client;
    // Asks the delivery for a pass, so that senders hear of the files received; none
    // given: they are not told.
    std::function<void()> wake_delivery;
  };

  explicit download_engine(options given);
  // Stops the engine first, and waits for the committer's thread.
  ~download_engine() override;
  download_engine(const download_engine&) = delete;
  download_engine& operator=(const download_engine&) = delete;

  // Queues again the files left "arrived" by an earlier run, then starts the
  // engine's thread, which runs pass() until the engine stops or the program quits.
  // Once; throws std::system_error when no thread can be started.
  void start();
  // Ends the engine within a few seconds, whatever its downloads are doing: every
  // running download where it stands, connecting or shaking hands included (its
  // file stays queued with its temporary file, resumed at the next start), its
  // thread after the turn under way, the lanes' threads, then the committer once the
  // batch it is making durable is recorded (the batch still waiting stays "arrived",
  // queued again at the next start). A batch that takes the disk longer than a few
  // seconds is left to the committer's thread, which the engine's destruction waits
  // for. Any thread but the engine's own; later calls do nothing.
  void stop();

  // Any thread. A leaf lock guards what these touch: nothing else is locked or
  // called while it is held. The store holds its own lock when it wakes the engine,
  // so the order is store lock, then this one.
  // Sets the check flag, with the line "setting check files to " and 1 or 0; true
  // also wakes the engine's thread at once.
  void check_files_to_download(bool flag);
  // Asks the engine for a turn: check_files_to_download(true). Never calls the store.
  void resume_downloader();
  // Queues one file again: forgets a pending stop of its download, stores "queued"
  // (its received count stays, so it resumes) and wakes the engine.
  void add_download(const std::string& file_id, const std::string& download_id);
  // Records a stop of that download, replacing any earlier one; every running file of
  // that download ends at its next received bytes with "stopped by user". The stop is
  // forgotten once no file of that download runs any more.
  void break_download_if_running(const std::string& download_id);
  // Forgets a pending stop when it names that download.
  void forget_download_break(const std::string& download_id);
  // The download whose stop is pending; "" for none.
  std::string download_id_to_break() const;
  // True while a turn over the queued files is wanted; true at start.
  bool check_files_wanted() const;
  void set_client_options(const download_client_options& client);

  // The engine's thread's (or a test's that runs turns itself while no engine thread runs).
  // True while a download handed to a lane has not been closed yet.
  bool downloads_running() const;
  // The wait between turns: until a turn can do something. That is a lane done with
  // its file, a wanted turn (a file queued, a wake-up) while a lane is idle, the
  // committer free for a waiting batch, the batch's age, the idle re-arm, or the
  // stop (quitting is seen at the next of these). A wake-up while every lane is busy
  // stays wanted and is served once a lane is done; while every lane runs files of
  // one host, a new wake-up also gets a turn that looks for other hosts' files.
  void wait_for_wanted_turn();
  // One pass of the engine's thread: a wanted turn at least every 15 s while nothing
  // runs, a turn when one is wanted or a lane is done (the close of every finished
  // download at once), else the waiting batch when it is due; then wait_for_wanted_turn.
  void pass();
  // One turn: closes the finished downloads (close_download), then hands the next
  // queued files of the connected senders to the idle lanes, the senders taking turns.
  void check_db_for_new_files_to_download();
  // Closes one finished download as a turn does (committer.h's close_download).
  void close_download(const std::shared_ptr<zelk_output>& done);
  // Makes the files that have arrived since the last call durable together, then
  // records them "complete", tells the page and asks for one notice to their
  // senders; returns once that is done. A turn does it when nothing more is queued.
  void commit_received_files();

  // What the downloads ask of the engine (any lane's thread).
  download_client_options client_options() const override;
  bool stop_requested(const std::string& download_id) const override;
  bool ending() const override;
  void wake_delivery() const override;

 private:
  void close_finished_downloads();

  const std::function<void()> wake_delivery_;

  mutable std::mutex lock_;
  std::condition_variable turn_wanted_;     // with lock_
  bool check_files_ = true;                 // guarded by lock_
  std::string break_id_;                    // guarded by lock_
  bool lane_finished_ = false;              // guarded by lock_: a lane is done, not yet closed
  std::uint64_t wake_ups_ = 0;              // guarded by lock_: wake-ups asked for so far
  bool batch_taken_ = false;                // guarded by lock_: the committer finished a batch
  download_client_options client_;          // guarded by lock_
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;                    // guarded by lock_

  // The engine thread's alone: the wake-ups seen when it last looked for other
  // hosts' files while one host held every lane, and when the idle engine last
  // asked itself for a turn.
  std::uint64_t wake_ups_looked_at_ = 0;
  std::uint64_t last_rearm_ = 0;

  lane_set lanes_;
  committer committer_;
  sender_turns turns_;  // the engine thread's alone
  std::thread thread_;
  std::once_flag started_;
};

}  // namespace quorlin
