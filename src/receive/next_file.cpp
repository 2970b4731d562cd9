#include "receive/next_file.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iostream>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "net/peer_address.h"
#include "net/sessions.h"
#include "store/downloads.h"

namespace quorlin {

namespace {

// The sender's first queued file, in queue order, that no lane runs and no batch
// holds; null for none, or when the queue could not be read. The queue is read a
// page at a time, each twice the last, so that files passed by (running ones are
// still queued, and one whose mark as arrived failed waits for its batch) never hide
// the files behind them.
Json next_startable(const std::string& sender, lane_set& lanes, committer& batches) {
  int limit = static_cast<int>(2 * download_lanes);
  int offset = 0;
  while (true) {
    std::vector<Json> entries;
    try {
      entries = database::next_files_from_download_queue(sender, limit, offset);
    } catch (const std::exception& e) {
      std::cout << "cannot read the download queue of " << sender << ": " << e.what() << std::endl;
      return Json();
    }
    for (const Json& entry : entries) {
      const std::string file_id = json::get_string(entry, "file_id");
      if (!file_id.empty() && !lanes.running(file_id) && !batches.holds(file_id)) return entry;
    }
    if (entries.size() < static_cast<std::size_t>(limit)) return Json();
    offset += limit;
    limit *= 2;
  }
}

}  // namespace

std::vector<connected_sender> connected_senders() {
  std::vector<connected_sender> senders;
  for (const std::string& id : sessions::connected_devices()) {
    const std::string address = sessions::device_ip(id);
    if (!address.empty()) senders.push_back({id, host_key(address)});
  }
  return senders;
}

std::vector<const connected_sender*> sender_turns::order(const std::vector<connected_sender>& senders) const {
  std::map<std::string, std::vector<const connected_sender*>> by_host;
  for (const connected_sender& sender : senders) by_host[sender.host].push_back(&sender);
  std::vector<std::pair<const std::string, std::vector<const connected_sender*>>*> hosts;
  for (auto& host : by_host) hosts.push_back(&host);
  // The host after the one served last comes first, wherever that one went.
  const auto first_host = static_cast<std::size_t>(std::distance(by_host.begin(), by_host.upper_bound(last_host_)));
  std::vector<const connected_sender*> ordered;
  ordered.reserve(senders.size());
  for (std::size_t n = 0; n < hosts.size(); ++n) {
    const auto& [host, ids_of_host] = *hosts[(first_host + n) % hosts.size()];
    std::vector<const connected_sender*> ids = ids_of_host;
    const auto by_id = [](const connected_sender* a, const connected_sender* b) { return a->id < b->id; };
    std::sort(ids.begin(), ids.end(), by_id);
    const auto last = last_id_.find(host);
    if (last != last_id_.end()) {
      const connected_sender served_last{last->second, host};
      std::rotate(ids.begin(), std::upper_bound(ids.begin(), ids.end(), &served_last, by_id), ids.end());
    }
    ordered.insert(ordered.end(), ids.begin(), ids.end());
  }
  return ordered;
}

const connected_sender* sender_turns::next(const std::vector<connected_sender>& senders,
                                           const std::function<bool(const connected_sender&)>& take) {
  for (const connected_sender* sender : order(senders)) {
    if (!take(*sender)) continue;
    last_host_ = sender->host;
    last_id_[sender->host] = sender->id;
    // Hosts no longer connected are forgotten, so that ids made up by the thousand
    // leave nothing behind.
    if (last_id_.size() > senders.size()) {
      std::set<std::string> connected;
      for (const connected_sender& s : senders) connected.insert(s.host);
      for (auto it = last_id_.begin(); it != last_id_.end();) {
        it = connected.count(it->first) ? std::next(it) : last_id_.erase(it);
      }
    }
    return sender;
  }
  return nullptr;
}

void start_next_downloads(lane_set& lanes, committer& batches, sender_turns& turns) {
  const std::vector<connected_sender> senders = connected_senders();
  // A sender whose queue has nothing to start is not read again in this turn.
  std::set<std::string> ran_out;
  Json found;
  const auto may_take = [&](std::size_t most) {
    return [&, most](const connected_sender& sender) {
      if (ran_out.count(sender.id) || lanes.running_for_host(sender.host) >= most) return false;
      found = next_startable(sender.id, lanes, batches);
      if (found.is_null()) ran_out.insert(sender.id);
      return !found.is_null();
    };
  };
  while (lanes.idle_lane()) {
    const connected_sender* chosen = turns.next(senders, may_take(download_lanes - 1));
    if (!chosen) chosen = turns.next(senders, may_take(download_lanes));
    if (!chosen) break;
    std::cout << "we found a file " << json::dump(found) << "\n";
    lanes.hand(json::get_string(found, "file_id"), json::get_string(found, "download_id"), chosen->id, chosen->host);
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

void make_way_for_other_senders(lane_set& lanes, committer& batches, const sender_turns& turns) {
  const std::string holder = lanes.sole_host();
  if (holder.empty()) return;
  const std::vector<connected_sender> senders = connected_senders();
  for (const connected_sender* sender : turns.order(senders)) {
    if (sender->host == holder || next_startable(sender->id, lanes, batches).is_null()) continue;
    lanes.make_way(sender->id);
    return;
  }
}

}  // namespace quorlin
