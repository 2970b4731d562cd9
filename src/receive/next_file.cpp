#include "receive/next_file.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <iostream>
#include <vector>

#include "net/sessions.h"
#include "store/downloads.h"

namespace quorlin {

namespace {

// Calls take with each queued file of the sender that no lane runs and no batch
// holds, in queue order, until take returns false or the queue ends. The queue is
// read a page at a time, each twice the last, so that files passed by (running ones
// are still queued, and one whose mark as arrived failed waits for its batch) never
// hide the files behind them. False when the queue ended or could not be read.
bool for_each_startable(const std::string& sender, lane_set& lanes, committer& batches,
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
      if (file_id.empty() || lanes.running(file_id) || batches.holds(file_id)) continue;
      if (!take(entry, file_id)) return true;
    }
    if (entries.size() < static_cast<std::size_t>(limit)) return false;
    offset += limit;
    limit *= 2;
  }
}

// Hands the sender's next queued files to the idle lanes while it runs fewer than
// most files. False when its queue holds nothing more to start.
bool start_files_of(const std::string& sender, std::size_t most, lane_set& lanes, committer& batches) {
  if (!lanes.idle_lane() || lanes.running_for(sender) >= most) return true;
  return for_each_startable(sender, lanes, batches, [&](const Json& entry, const std::string& file_id) {
    if (!lanes.idle_lane() || lanes.running_for(sender) >= most) return false;
    std::cout << "we found a file " << json::dump(entry) << "\n";
    lanes.hand(file_id, json::get_string(entry, "download_id"), sender);
    return true;
  });
}

bool has_file_to_start(const std::string& sender, lane_set& lanes, committer& batches) {
  bool found = false;
  for_each_startable(sender, lanes, batches, [&](const Json&, const std::string&) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace

void start_next_downloads(lane_set& lanes, committer& batches) {
  // A sender whose queue ran out in the first round is not read again in the second.
  std::vector<std::string> with_more;
  for (const std::string& sender : sessions::connected_devices()) {
    if (!lanes.idle_lane()) return;
    if (start_files_of(sender, download_lanes - 1, lanes, batches)) with_more.push_back(sender);
  }
  for (const std::string& sender : with_more) {
    if (!lanes.idle_lane()) return;
    start_files_of(sender, download_lanes, lanes, batches);
  }
  if (!lanes.idle_lane()) return;
  if (lanes.any_running()) {
    batches.hand_over();
    return;
  }
  // Nothing more to fetch now: what arrived is made durable and the connections let go.
  batches.commit_all();
  lanes.close_connections();
}

void make_way_for_other_senders(lane_set& lanes, committer& batches) {
  const std::string holder = lanes.sole_sender();
  if (holder.empty()) return;
  for (const std::string& sender : sessions::connected_devices()) {
    if (sender == holder || !has_file_to_start(sender, lanes, batches)) continue;
    lanes.make_way(sender);
    return;
  }
}

}  // namespace quorlin
