#pragma once
// The committer: the files whose every byte has arrived wait in a batch, and one
// thread of the committer's own makes a batch durable (bytes, final names, folders)
// while the engine fetches the next files, so that the network does not wait for
// the disk. One batch at a time is handed over; the next only once that one is done.
// A file counts as "complete" only once its bytes, its final name and the folder are
// on the disk.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receive/sink.h"
#include "store/received_file_names.h"

namespace quorlin {

class committer {
 public:
  // wake_delivery asks for one notice to the senders of the files recorded
  // complete; batch_done is told, on the committer's thread, each time a batch is done.
  committer(std::function<void()> wake_delivery, std::function<void()> batch_done);
  // Waits for the committer's thread, also when the stop did not.
  ~committer();
  committer(const committer&) = delete;
  committer& operator=(const committer&) = delete;

  // The rest is the engine's (its thread, or a test's that runs turns itself).
  // Puts a whole file in the waiting batch; its bytes are written, its writeback started.
  void add(std::shared_ptr<zelk_output> file);
  // True while the file waits in a batch or is being made durable.
  bool holds(const std::string& file_id);
  bool batch_waits() const { return !waiting_.files.empty(); }
  // When the waiting batch is due by its age; 0 while none waits.
  std::uint64_t batch_due_at() const;
  // A batch goes to the committer as soon as it is free, so that little is left for
  // the end; a full or old batch goes even if that means waiting for it.
  bool batch_due();
  // Hands the waiting batch over once the committer is free. An empty batch handed
  // over as the last one (nothing more was queued) still tells the senders of files
  // that earlier batches recorded and did not tell yet.
  void hand_over(bool last = false);
  // Makes the files that have arrived since the last call durable together, then
  // records them "complete", tells the page and asks for one notice to their
  // senders; returns once that is done, or at once after the stop.
  void commit_all();
  // From now on no batch is handed over (the waiting files stay "arrived", queued
  // again at the next start), and a wait for the committer to be free ends. Any thread.
  void refuse_batches();
  // Refuses batches, waits a few seconds at most for the batch being made durable,
  // and joins the committer's thread; true when it ended. False when the batch was
  // still under way: its thread finishes it by itself, and the destruction waits
  // for that. Any thread.
  bool stop();

 private:
  struct received_batch {
    std::vector<std::shared_ptr<zelk_output>> files;
    std::uint64_t bytes = 0;
    std::uint64_t since = 0;
    bool last = false;  // nothing more was queued when it was handed over
  };

  void run();
  bool free_now();
  void wait_until_free();
  void commit_handed_batch();
  void make_durable(const received_batch& batch);
  bool place_where_recorded(zelk_output& d, std::string target);
  void tell_senders(std::size_t recorded, bool last);
  std::uint64_t notice_due() const;

  const std::function<void()> wake_delivery_;
  const std::function<void()> batch_done_;

  received_batch waiting_;  // the engine's alone
  bool thread_tried_ = false, has_thread_ = false;  // the engine's alone

  std::mutex lock_;
  std::condition_variable changed_;
  received_batch handed_;                // guarded by lock_ while not busy_
  std::vector<std::string> handed_ids_;  // guarded by lock_
  bool busy_ = false;                    // guarded by lock_: handed_ holds a batch not yet done
  bool stopping_ = false;                // guarded by lock_

  // The committer thread's alone (the engine's while there is none): the files
  // recorded complete whose senders were not told yet and when they were last told,
  // and the search for free names, which goes on from the last number taken for a
  // name, batch after batch.
  std::size_t untold_ = 0;
  std::uint64_t told_at_ = 0;
  free_name_search names_;

  std::thread thread_;
};

// Closes one finished download: stores its count, and puts a whole file in the
// committer's batch, leaves one that gave way queued, or fails an incomplete one
// (status "error", "download_error" with its error). The count decides: a file is
// put in place and "complete" only when every announced byte is there. The page
// hears the last count of a file that is not whole here; a whole file's count it
// hears from the committer once the file stands in place, just before its completion.
void close_download(const std::shared_ptr<zelk_output>& done, committer& batches);

// Marks the file "error" and tells the page "download_error" with its error.
void fail_received(zelk_output& d);

// Queues again every file left "arrived"; a store failure is logged.
void requeue_arrived_files();

}  // namespace quorlin
